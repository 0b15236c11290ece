#pragma once
// Coding-agent standard output, one line at a time: answer text, token counts
// or an error. Five programs write JSON lines; devin writes plain text.
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "llm/mod.hpp"

namespace nelvo::llm::agents {

using LineEvents = std::expected<std::vector<StreamEvent>, LlmError>;

struct TextSeen {
  bool text_seen = false;
};
struct OpencodeState {
  std::map<std::string, std::string> part_texts;
};

LineEvents parse_pi_line(TextSeen& state, std::string_view line);
LineEvents parse_gemini_line(TextSeen& state, std::string_view line);
LineEvents parse_opencode_line(OpencodeState& state, std::string_view line);
LineEvents parse_codex_line(std::string_view line);
LineEvents parse_claude_line(TextSeen& state, std::string_view line);
// Each line becomes its text plus "\n"; no usage.
LineEvents plain_text_parser(std::string_view line);

// A count already found, else "usage"."input_tokens" / "output_tokens".
std::optional<uint64_t> message_input_tokens(std::optional<uint64_t> found, const nlohmann::json& object);
std::optional<uint64_t> message_output_tokens(std::optional<uint64_t> found, const nlohmann::json& object);
// The "text" of every element whose "type" is "text", concatenated.
std::string collect_text_parts(const nlohmann::json& array);

// One turn's parser with its state, chosen by the row's program name.
class OutputParser {
 public:
  virtual ~OutputParser() = default;
  virtual LineEvents feed(std::string_view line) = 0;
};
std::unique_ptr<OutputParser> output_parser_for(std::string_view program);

}  // namespace nelvo::llm::agents
