#pragma once
// WHATWG URL parsing for the schemes we speak: http, https, ws, wss.
//
// parse_url follows the URL Standard's basic parser without a base URL, so a
// text parses here exactly when `new URL(text)` succeeds in a browser and its
// scheme is one of the four; every component comes out in its serialised
// (percent-encoded, lower-cased, IDNA-mapped) form. Other schemes and relative
// references are refused.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace nelvo::net {

struct Url {
  std::string scheme;    // "http", "https", "ws" or "wss" (lower case)
  std::string username;  // percent-encoded; empty when none
  std::string password;  // percent-encoded; empty when none
  std::string host;      // ASCII domain, dotted IPv4, or "[v6]" in canonical form; never empty
  std::optional<uint16_t> port;  // absent when not given or equal to the scheme's default
  std::string path;      // serialised path, always starting with "/"
  std::optional<std::string> query;     // without the leading "?"; empty string for a bare "?"
  std::optional<std::string> fragment;  // without the leading "#"

  // The whole serialised URL, as `URL.href`.
  std::string href() const;
  // scheme "://" host [":" port], as `URL.origin`.
  std::string origin() const;
  // host [":" port], as `URL.host`.
  std::string host_port() const;
  // The explicit port, else the scheme's default (80, 443, 80, 443).
  uint16_t effective_port() const;

  bool operator==(const Url&) const = default;
};

// Parses an absolute URL; the error text says what is wrong ("invalid URL: ...").
base::Result<Url> parse_url(std::string_view input);

// The default port of a supported scheme (0 for any other text).
uint16_t default_port(std::string_view scheme);

}  // namespace nelvo::net
