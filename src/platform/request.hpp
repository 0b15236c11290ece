#pragma once
// The hosted service's wire convention: server address normalisation, one
// request (prefix "/v1", bearer token, idempotency key, JSON body, time limits,
// no redirects) and the reading of a JSON reply into a value or one text.
#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "net/http.hpp"
#include "platform/session.hpp"

namespace nelvo::platform {

using Json = nlohmann::json;

// Used when the user leaves the server address empty.
inline constexpr const char* kDefaultBaseUrl = "https://api.orlendo.com";

// Trimmed, parsed (WHATWG), https or http to a local host, no credentials,
// query or fragment, without trailing "/"; empty gives the default address.
base::Result<std::string> normalize_base_url(std::string_view address);

struct Limits {
  std::chrono::milliseconds connect{10'000};
  std::chrono::milliseconds total{20'000};  // from connecting until the body is read
};

struct RequestSpec {
  std::string method;
  std::string path;  // below "/v1", starting with "/"
  Session session;   // base_url addresses the request; a non-empty token is the bearer
  std::optional<Json> body;
  std::optional<std::string> idempotency_key;
  Limits limits{};
};

// The raw answer, whatever its status.
base::Result<std::unique_ptr<net::http::Response>> send_request(const RequestSpec& spec);
// The reply's JSON value (null for 204), or the service's `message`, or a fixed text.
base::Result<Json> request_json(const RequestSpec& spec);
// request_json with a copy of the current session.
base::Result<Json> session_request(std::string method, std::string path, std::optional<Json> body = std::nullopt,
                                   std::optional<std::string> idempotency_key = std::nullopt);

}  // namespace nelvo::platform
