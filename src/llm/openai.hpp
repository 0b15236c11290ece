#pragma once
// The OpenAI wire formats: Chat Completions (bodies and stream lines, shared by
// the compatible and hosted providers) and Responses (shared by the OpenAI and
// compatible providers), and the OpenAI Responses provider itself.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "llm/mod.hpp"

namespace nelvo::llm::openai {

inline constexpr const char* kPublicBase = "https://api.openai.com";

std::string image_data_url(const std::string& jpeg);

// The JSON payload of a stream line; nothing for a line that is not a data
// line, an empty payload and the end marker "[DONE]". Malformed JSON fails
// with the "openai" label.
std::expected<std::optional<json>, LlmError> data_line_json(const std::string& line);

// ---- Chat Completions ----
json chat_completions_body(const std::string& model, const std::vector<ChatMessage>& messages,
                           const std::vector<ToolDef>& tools, ToolChoice choice = ToolChoice::Auto);
json message_json(const ChatMessage& message);
json tool_call_json(const ToolCall& call);
json extra_user_part(const ContentPart& part);
// One Chat Completions chunk already parsed; parse_chat_line is data_line_json then this.
std::expected<StreamEvent, LlmError> chat_event(const json& chunk);
std::expected<StreamEvent, LlmError> parse_chat_line(const std::string& line);

// ---- Responses ----
json responses_body(const std::string& model, const std::vector<ChatMessage>& messages,
                    const std::vector<ToolDef>& tools, ToolChoice choice = ToolChoice::Auto);
std::expected<StreamEvent, LlmError> parse_responses_line(const std::string& line);
LlmError responses_stream_error(const json& value);

class OpenAiResponsesProvider final : public ToolChoiceProvider {
 public:
  std::string model;
  std::optional<std::string> api_key;
  std::shared_ptr<const net::http::Client> client;
  std::string base = kPublicBase;  // replaced only by tests

  ValidateResult validate(const base::CancellationToken& token) const override;

 private:
  ChatResult turn(const std::vector<ChatMessage>& messages, const std::vector<ToolDef>& tools, ToolChoice choice,
                  const OnDelta& on_delta, const base::CancellationToken& token) const override;
};

}  // namespace nelvo::llm::openai
