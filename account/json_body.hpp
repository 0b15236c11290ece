#pragma once
// Reading the JSON bodies of the account routes: a malformed body or a member
// of the wrong type is refused with 400 before anything changes.
#include <cstddef>
#include <expected>
#include <string>

#include "account/http_server.hpp"

namespace nelvo::account {

// The largest body an account route reads.
inline constexpr size_t kAccountBodyLimit = 64 * 1024;

// The body as a JSON object.
std::expected<Json, HttpResponse> json_object_body(const HttpRequest& request);
// The string member `name` of `object`.
std::expected<std::string, HttpResponse> string_member(const Json& object, const char* name);

}  // namespace nelvo::account
