#pragma once
// A local Ollama server as a chat provider (newline-delimited JSON stream).
#include <memory>
#include <optional>
#include <string>

#include "llm/mod.hpp"

namespace nelvo::llm::ollama {

inline constexpr const char* kServer = "http://127.0.0.1:11434";

json message_json(const ChatMessage& message);
json tool_call_json(const ToolCall& call);
json request_body(const std::string& model, const std::vector<ChatMessage>& messages,
                  const std::vector<ToolDef>& tools);
std::vector<std::string> split_lines(std::string& pending);
std::expected<StreamEvent, LlmError> parse_line(const std::string& line);
std::vector<ToolCall> parse_tool_calls(const json& calls);

class OllamaProvider final : public ChatProvider {
 public:
  std::string model;
  std::optional<std::string> api_key;  // held, never sent
  std::shared_ptr<const net::http::Client> client;
  std::string server = kServer;  // replaced only by tests

  ChatResult stream_chat(const std::vector<ChatMessage>& messages, const std::vector<ToolDef>& tools,
                         const OnDelta& on_delta, const base::CancellationToken& token) const override;
  ValidateResult validate(const base::CancellationToken& token) const override;
};

}  // namespace nelvo::llm::ollama
