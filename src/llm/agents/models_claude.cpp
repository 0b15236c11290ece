// The Claude Code model list: four aliases and the Anthropic model listing.
#include "llm/agents/models.hpp"

namespace nelvo::llm::agents::models {

std::optional<json> fetch_anthropic_models_page(const net::http::Client& client, const std::string& models_url,
                                                const std::string& key, const std::optional<std::string>& cursor,
                                                const base::CancellationToken& token) {
  std::vector<std::pair<std::string, std::string>> query = {{"limit", "100"}};
  if (cursor) query.emplace_back("after_id", *cursor);
  net::http::Request request;
  request.url = models_url + "?" + form_query(query);
  // The key is a secret like any other: kept out of every log line.
  request.headers = {{"x-api-key", key, true}, {"anthropic-version", "2023-06-01", false}};
  return get_json(client, request, true, token);
}

std::optional<Ids> list_anthropic_model_ids(const net::http::Client& client, const std::string& models_url,
                                            const std::string& key, const base::CancellationToken& token) {
  return walk_anthropic_pages([&](const std::optional<std::string>& cursor) {
    return fetch_anthropic_models_page(client, models_url, key, cursor, token);
  });
}

std::vector<ModelGroup> claude_code_models(const std::optional<std::string>& anthropic_key,
                                           const AnthropicListing& listing, const base::CancellationToken& token) {
  Ids ids;
  if (anthropic_key && !anthropic_key->empty()) {
    if (auto client = listing_client(listing.limits)) {
      ids = list_anthropic_model_ids(*client, listing.models_url, *anthropic_key, token).value_or(Ids{});
    }
  }
  return {{"aliases", Ids(CLAUDE_CODE_ALIASES.begin(), CLAUDE_CODE_ALIASES.end())},
          {"models", with_fallback(std::move(ids), CLAUDE_CODE_FALLBACK_MODELS)}};
}

}  // namespace nelvo::llm::agents::models
