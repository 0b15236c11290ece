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
#include <vector>

#include "base/result.hpp"
#include "net/http.hpp"
#include "platform/session.hpp"

namespace nelvo::platform {

using Json = nlohmann::json;

// The account service the program carries itself answers at this origin,
// over its private socket and never TCP (net/local_route.hpp). It is the
// built-in address of a build without a team address, and stays the same at
// every start: the account key of a sign-in is derived from it.
inline constexpr const char* kPersonalOrigin = "http://127.0.0.1:48721";

// Used when the user leaves the server address empty: ORLENDO_SERVER_URL
// when it names a valid address (a local http one without a path), else the
// team build's built-in https address, else the personal origin.
std::string default_base_url();

// Trimmed, parsed (WHATWG), https or http to a local host, no credentials,
// query or fragment, without trailing "/"; empty gives the default address.
base::Result<std::string> normalize_base_url(std::string_view address);

// The origins the program's own service answers at this start: every plain
// http address of a local host is its own, so the default address's origin
// and the stored session's (a stored session keeps its own address) when
// they are such.
std::vector<std::string> local_service_origins(const Session& stored);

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

// Cancelling `token` abandons the request at whatever wait it is in (connecting,
// the answer's head, the body); the caller then gets the connection text and
// is expected to drop it.

// The raw answer, whatever its status. The token stays with the answer's body.
base::Result<std::unique_ptr<net::http::Response>> send_request(
    const RequestSpec& spec, const base::CancellationToken& token = base::never_cancelled());
// The reply's JSON value (null for 204), or the service's `message`, or a fixed text.
base::Result<Json> request_json(const RequestSpec& spec, const base::CancellationToken& token = base::never_cancelled());
// request_json with a copy of the current session.
base::Result<Json> session_request(std::string method, std::string path, std::optional<Json> body = std::nullopt,
                                   std::optional<std::string> idempotency_key = std::nullopt,
                                   const base::CancellationToken& token = base::never_cancelled());

}  // namespace nelvo::platform
