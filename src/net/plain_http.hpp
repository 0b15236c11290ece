#pragma once
// Inside net::http: the second transport, for the requests that never need
// libcurl (plain http to the program's own service over its Unix socket, or
// to a loopback address, redirects not followed), and what it shares with
// the curl transport. A start that is signed out talks to nothing else, so
// it never loads libcurl. The wire, the limits and the error texts are the
// curl transport's.
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/http.hpp"
#include "net/url.hpp"

namespace nelvo::net::http::detail {

std::string lower(std::string_view s);
// The URL without query and fragment, for logs.
std::string_view loggable_url(std::string_view url);
Error cancelled_error();

// The request's own headers, then the defaults it does not set itself
// (names compared case-insensitively); refused when one is not a valid header.
struct MergedHeaders {
  std::vector<const Header*> list;
  std::string names;  // lower case, ", " between: what the log line shows
};
std::expected<MergedHeaders, Error> merge_headers(const ClientOptions& options, const Request& request);

// Where a request the plain transport takes goes; nothing when it needs libcurl.
struct PlainTarget {
  Url url;
  std::optional<std::filesystem::path> socket;  // the routed origin's Unix socket
};
std::optional<PlainTarget> plain_target(const ClientOptions& options, const Request& request);

std::expected<std::unique_ptr<Response>, Error> send_plain(const ClientOptions& options, const Request& request,
                                                           const PlainTarget& target, const MergedHeaders& headers,
                                                           const base::CancellationToken& token);

// For tests of both transports against loopback servers: while one lives,
// every request goes through libcurl.
class CurlOnlyForTests {
 public:
  CurlOnlyForTests();
  ~CurlOnlyForTests();
  CurlOnlyForTests(const CurlOnlyForTests&) = delete;
  CurlOnlyForTests& operator=(const CurlOnlyForTests&) = delete;
};

}  // namespace nelvo::net::http::detail
