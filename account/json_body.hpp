#pragma once
// Reading the JSON bodies of the service's routes: a malformed body, one
// nested deeper than 32 levels or holding more values than its cap, or a
// member of the wrong type is refused with 400 before anything changes. The
// reader stops at the first level or value too many, so what a body costs
// stays near its own size (a body of 32 MiB of "[" is refused at its 33rd byte).
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "account/http_server.hpp"

namespace nelvo::account {

// The largest body an account route reads.
inline constexpr size_t kAccountBodyLimit = 64 * 1024;
// Levels of arrays and objects a body may nest.
inline constexpr size_t kJsonDepth = 32;
// Values a body may hold: array elements and object members at every level
// (an answer's messages and their parts among them).
inline constexpr size_t kJsonValues = 10'000;

// `text` as JSON; nothing when it does not parse or goes past a cap.
std::optional<Json> parse_json(std::string_view text, size_t max_values = kJsonValues);

// The body as a JSON object.
std::expected<Json, HttpResponse> json_object_body(const HttpRequest& request);
// The string member `name` of `object`.
std::expected<std::string, HttpResponse> string_member(const Json& object, const char* name);

}  // namespace nelvo::account
