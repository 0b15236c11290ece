#pragma once
// The Gemini streamGenerateContent API as a chat provider.
#include <memory>
#include <optional>
#include <string>

#include "llm/mod.hpp"

namespace nelvo::llm::gemini {

inline constexpr const char* kPublicBase = "https://generativelanguage.googleapis.com";

json text_part(const std::string& text);
json inline_image_part(const std::string& jpeg);
json function_call_part(const ToolCall& call);
json content_json(const ChatMessage& message);
json to_gemini_schema(const json& schema);
json request_body(const std::vector<ChatMessage>& messages, const std::vector<ToolDef>& tools,
                  ToolChoice choice = ToolChoice::Auto);
std::expected<StreamEvent, LlmError> parse_sse_line(const std::string& line);

class GeminiProvider final : public ToolChoiceProvider {
 public:
  std::string model;
  std::string stream_url;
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

}  // namespace nelvo::llm::gemini
