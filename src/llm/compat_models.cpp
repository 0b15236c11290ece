#include "llm/compat_models.hpp"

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
  if (!document || !document->is_object()) return ids;
  auto data = document->find("data");
  if (data == document->end() || !data->is_array()) return ids;
  for (const auto& entry : *data) {
    if (!entry.is_object()) continue;
    auto id = entry.find("id");
    if (id != entry.end() && id->is_string()) ids.push_back(id->get<std::string>());
  }
  return ids;
}

}  // namespace nelvo::llm::compat
