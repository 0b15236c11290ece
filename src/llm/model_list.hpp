#pragma once
// What every model listing shares: the group it answers with, the strict
// reading of a JSON document, and the HTTP client and GET of the HTTP listings.
#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/runtime.hpp"
#include "net/http.hpp"

namespace nelvo::llm {

struct ModelGroup {
  std::string label;  // empty for a provider's single unnamed group
  std::vector<std::string> models;
  bool operator==(const ModelGroup&) const = default;
};

// {"label": ..., "models": [...]}, in that key order.
nlohmann::ordered_json to_json(const ModelGroup& group);
nlohmann::ordered_json to_json(const std::vector<ModelGroup>& groups);

// Exactly one JSON value with only JSON white space around it. Invalid UTF-8,
// a byte-order mark, empty input or trailing text give nothing.
std::optional<nlohmann::json> read_json_document(std::string_view bytes);

// Each HTTP listing builds its own client with these limits.
struct ListingLimits {
  std::chrono::milliseconds connect{std::chrono::seconds(10)};
  // Per request, from sending it until the body has been read.
  std::chrono::milliseconds total{std::chrono::seconds(30)};
  // net::http's loopback owner check, for the account service's upstreams.
  bool check_loopback_owner = false;
};

// Nothing when the client cannot be built.
std::shared_ptr<const net::http::Client> listing_client(const ListingLimits& limits);

// One GET with its whole body read as a JSON document; nothing on a transport
// failure, a time limit or an unreadable body. With `require_success` a status
// outside 200 to 299 gives nothing and the body is not read.
std::optional<nlohmann::json> get_json(const net::http::Client& client, const net::http::Request& request,
                                       bool require_success,
                                       const base::CancellationToken& token = base::never_cancelled());

// "a=b&c=d", each name and value form-encoded.
std::string form_query(const std::vector<std::pair<std::string, std::string>>& pairs);

}  // namespace nelvo::llm
