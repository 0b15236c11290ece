#include "llm/compat_models.hpp"

#include "base/json_read.hpp"
#include "llm/connection_urls.hpp"

namespace nelvo::llm::compat {

std::vector<std::string> list_model_ids(std::string_view base_url, std::optional<std::string> key,
                                        const ListingLimits& limits, const base::CancellationToken& token) {
  std::vector<std::string> ids;
  auto client = listing_client(limits);
  if (!client) return ids;
  net::http::Request request;
  request.url = connection_urls::trim_base_url(base_url) + "/models";
  if (key && !key->empty()) request.headers.push_back({"Authorization", "Bearer " + *key, true});
  auto document = get_json(*client, request, true, token);
  const nlohmann::json* data = document ? base::json_read::array_member(*document, "data") : nullptr;
  if (!data) return ids;
  for (const auto& entry : *data) {
    if (auto id = base::json_read::string_member(entry, "id")) ids.push_back(std::move(*id));
  }
  return ids;
}

}  // namespace nelvo::llm::compat
