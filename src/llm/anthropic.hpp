#pragma once
// The Anthropic Messages API as a chat provider.
#include <memory>
#include <optional>
#include <string>

#include "llm/mod.hpp"

namespace nelvo::llm::anthropic {

inline constexpr const char* kPublicBase = "https://api.anthropic.com";
inline constexpr const char* kVersion = "2023-06-01";

json text_block(const std::string& text);
json image_block(const std::string& jpeg);
json tool_use_block(const ToolCall& call);
json tool_result_block(const ToolResultPart& result);
json message_json(const ChatMessage& message);
json request_body(const std::string& model, const std::vector<ChatMessage>& messages,
                  const std::vector<ToolDef>& tools, ToolChoice choice = ToolChoice::Auto);
std::optional<size_t> block_index(const json& event);
std::expected<StreamEvent, LlmError> parse_sse_line(const std::string& line);

class AnthropicProvider final : public ToolChoiceProvider {
 public:
  std::string model;
  std::string messages_url;
  std::string models_url;
  std::optional<std::string> api_key;
  std::shared_ptr<const net::http::Client> client;
  bool client_has_auth = false;

  ValidateResult validate(const base::CancellationToken& token) const override;

 private:
  std::expected<net::http::Request, LlmError> prepare(std::string method, std::string url) const;
  ChatResult turn(const std::vector<ChatMessage>& messages, const std::vector<ToolDef>& tools, ToolChoice choice,
                  const OnDelta& on_delta, const base::CancellationToken& token) const override;
};

}  // namespace nelvo::llm::anthropic
