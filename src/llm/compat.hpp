#pragma once
// OpenRouter and any OpenAI-compatible endpoint: the Responses route, the Chat
// Completions route, and the fallback from one to the other (and from a /v1
// address to the bare one) when the server shows a route is missing.
#include <memory>
#include <optional>
#include <string>

#include "llm/connection.hpp"
#include "llm/connection_urls.hpp"
#include "llm/mod.hpp"

namespace nelvo::llm::compat {

enum class ApiMode : uint8_t { Auto = 0, Responses = 1, Chat = 2 };
ApiMode api_mode_from(std::string_view text);

struct CompatEndpoints {
  connection_urls::UrlPair chat;
  connection_urls::UrlPair responses;
  connection_urls::UrlPair models;
};

class CompatProvider final : public ToolChoiceProvider {
 public:
  std::string model;
  std::string base_url;  // empty: no endpoint configured
  std::optional<std::string> api_key;
  std::optional<CompatEndpoints> endpoints;
  std::shared_ptr<const net::http::Client> client;
  std::optional<std::string> x_title;
  bool require_key = false;
  ApiMode api_mode = ApiMode::Auto;

  ValidateResult validate(const base::CancellationToken& token) const override;

 private:
  ChatResult turn(const std::vector<ChatMessage>& messages, const std::vector<ToolDef>& tools, ToolChoice choice,
                  const OnDelta& on_delta, const base::CancellationToken& token) const override;
};

bool is_route_unsupported(const connection::SniffError& error);
LlmError to_llm_error(const connection::SniffError& error);
json strip_sampling_params(json body);
net::http::Request build_post(const CompatProvider& provider, const std::string& url, const std::string& key,
                              const json& body);
net::http::Request build_get(const CompatProvider& provider, const std::string& url);
std::expected<std::unique_ptr<net::http::Response>, connection::SniffError> post_route(
    const CompatProvider& provider, std::string_view route, const json& body, const base::CancellationToken& token);
ChatResult responses_attempt(const CompatProvider& provider, const std::vector<ChatMessage>& messages,
                             const std::vector<ToolDef>& tools, const OnDelta& on_delta, bool fallback_allowed,
                             const base::CancellationToken& token, ToolChoice choice = ToolChoice::Auto);
ChatResult chat_attempt(const CompatProvider& provider, const std::vector<ChatMessage>& messages,
                        const std::vector<ToolDef>& tools, const OnDelta& on_delta,
                        const base::CancellationToken& token, ToolChoice choice = ToolChoice::Auto);

}  // namespace nelvo::llm::compat
