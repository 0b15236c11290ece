#pragma once
// A user's connection turned into request URLs, model-list URLs, headers and a
// client. Nothing here touches the network.
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "llm/settings.hpp"
#include "net/http.hpp"
#include "net/url.hpp"

namespace nelvo::llm {

namespace connection_urls {

struct UrlPair {
  std::string primary;
  std::optional<std::string> fallback;
  bool operator==(const UrlPair&) const = default;
};

std::string trim_base_url(std::string_view text);
bool is_http_url(std::string_view text);
// One of "chat", "responses", "anthropic", "gemini", "system_one".
std::string normalize_mode(std::string_view mode);
base::Result<net::Url> parse_base_url(std::string_view text);
void append_path(net::Url& url, std::string_view piece);
void strip_path_suffix(net::Url& url, std::string_view suffix);

base::Result<std::string> endpoint_url(std::string_view base, std::string_view protocol, std::string_view model,
                                       bool stream);
base::Result<std::string> models_url(std::string_view base, std::string_view protocol);
base::Result<std::string> protocol_base_url(const CompatProfile& connection, std::string_view protocol);
base::Result<UrlPair> compat_endpoint_urls(std::string_view base, std::string_view protocol, std::string_view model,
                                           bool stream);
base::Result<UrlPair> models_list_url(const CompatProfile& connection, std::string_view protocol);

}  // namespace connection_urls

struct HeaderValue {
  std::string value;
  bool sensitive = false;
  bool operator==(const HeaderValue&) const = default;
};
// Lower-case header name -> value.
using HeaderSet = std::map<std::string, HeaderValue>;

base::Result<HeaderSet> connection_headers(std::string_view protocol, const std::optional<std::string>& key,
                                           const TextMap& headers);
// Connect timeout 10 s, no overall limit, the set as default headers.
base::Result<std::shared_ptr<const net::http::Client>> build_connection_client(const HeaderSet& headers,
                                                                              bool check_loopback_owner = false);

}  // namespace nelvo::llm
