#include "llm/connection_urls.hpp"

#include <fmt/format.h>

#include "base/text.hpp"
#include "net/http.hpp"

namespace nelvo::llm {

namespace connection_urls {

namespace {
constexpr const char* kInvalidAddress = "请填写有效的 HTTP 或 HTTPS 接口地址。";
constexpr const char* kInvalidModelsAddress = "模型列表地址必须是有效的 HTTP 或 HTTPS 地址。";
constexpr const char* kMissingModel = "请填写 Gemini 模型 ID。";

std::string_view without_trailing_slashes(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  return path;
}

// Percent-encodes one path segment: the URL path set plus '/' and '%'.
std::string encode_segment(std::string_view s) {
  static constexpr std::string_view special = " \"#<>?`{}/%";
  std::string out;
  for (char c : s) {
    auto b = static_cast<unsigned char>(c);
    if (b <= 0x20 || b >= 0x7F || special.find(c) != std::string_view::npos) {
      out += fmt::format("%{:02X}", b);
    } else {
      out += c;
    }
  }
  return out;
}

base::Result<std::string> endpoint_for(net::Url url, const std::string& protocol, std::string_view model,
                                       bool stream) {
  std::string p(without_trailing_slashes(url.path));
  auto ends = [&](std::string_view s) { return std::string_view(p).ends_with(s); };
  if (protocol == "chat") {
    if (!ends("/chat/completions")) append_path(url, "chat/completions");
  } else if (protocol == "responses") {
    if (!ends("/responses")) append_path(url, "responses");
  } else if (protocol == "anthropic") {
    if (ends("/v1/messages") || ends("/messages")) {
    } else if (p.empty()) {
      append_path(url, "v1/messages");
    } else if (ends("/v1")) {
      append_path(url, "messages");
    } else {
      append_path(url, "v1/messages");
    }
  } else if (protocol == "system_one") {
    if (!ends("/systemone")) append_path(url, "systemone");
  } else {  // gemini
    if (ends("/models")) {
    } else if (ends("/v1")) {
      append_path(url, "models");
    } else if (p.empty()) {
      append_path(url, "v1beta/models");
    } else if (ends("/v1beta")) {
      append_path(url, "models");
    } else {
      append_path(url, "v1beta/models");
    }
    std::string m = base::text::trim(model);
    if (m.starts_with("models/")) m.erase(0, 7);
    if (m.empty()) return base::err(kMissingModel);
    append_path(url, encode_segment(m + ":" + (stream ? "streamGenerateContent" : "generateContent")));
    if (stream) url.query = "alt=sse";
  }
  return url.href();
}

std::string models_for(net::Url url, const std::string& protocol) {
  auto path = [&] { return std::string(without_trailing_slashes(url.path)); };
  auto ends = [&](std::string_view s) { return std::string_view(path()).ends_with(s); };
  if (protocol == "chat" || protocol == "responses") {
    if (ends("/chat/completions")) {
      strip_path_suffix(url, "/chat/completions");
    } else if (ends("/responses")) {
      strip_path_suffix(url, "/responses");
    }
    if (!ends("/models")) append_path(url, "models");
  } else if (protocol == "system_one") {
    if (ends("/systemone")) strip_path_suffix(url, "/systemone");
    if (!ends("/models")) append_path(url, "models");
  } else if (protocol == "anthropic") {
    if (ends("/messages")) strip_path_suffix(url, "/messages");
    if (ends("/models")) {
    } else if (ends("/v1")) {
      append_path(url, "models");
    } else {
      append_path(url, "v1/models");
    }
  } else {  // gemini
    if (ends("/models")) {
    } else if (ends("/v1")) {
      append_path(url, "models");
    } else if (path().empty()) {
      append_path(url, "v1beta/models");
    } else if (ends("/v1beta")) {
      append_path(url, "models");
    } else {
      append_path(url, "v1beta/models");
    }
  }
  return url.href();
}

bool has_root_fallback(const std::string& protocol, const net::Url& url) {
  return (protocol == "chat" || protocol == "responses") && url.path == "/";
}

net::Url with_v1(net::Url url) {
  url.path = "/v1";
  return url;
}
}  // namespace

std::string trim_base_url(std::string_view text) {
  return std::string(without_trailing_slashes(base::text::trim(text)));
}

bool is_http_url(std::string_view raw) {
  std::string text = base::text::trim(raw);
  for (size_t i = 0; i < text.size(); ++i) {
    auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x20 || b == 0x7F) return false;
    if (b == 0xC2 && i + 1 < text.size()) {
      auto n = static_cast<unsigned char>(text[i + 1]);
      if (n >= 0x80 && n <= 0x9F) return false;
    }
  }
  auto sep = text.find("://");
  if (sep == std::string::npos || sep == 0) return false;
  auto scheme = base::text::ascii_lower(std::string_view(text).substr(0, sep));
  if (scheme != "http" && scheme != "https") return false;
  auto rest = std::string_view(text).substr(sep + 3);
  if (rest.substr(0, rest.find_first_of("/?#")).empty()) return false;
  auto url = net::parse_url(text);
  if (!url) return false;
  return (url->scheme == "http" || url->scheme == "https") && !url->host.empty() && url->username.empty() &&
         url->password.empty() && !url->query && !url->fragment;
}

std::string normalize_mode(std::string_view mode) {
  std::string m = base::text::trim(mode);
  if (m == "chat" || m == "gemini" || m == "anthropic" || m == "system_one") return m;
  return "responses";
}

base::Result<net::Url> parse_base_url(std::string_view text) {
  std::string trimmed = base::text::trim(text);
  if (!is_http_url(trimmed)) return base::err(kInvalidAddress);
  auto url = net::parse_url(trimmed);
  if (!url) return base::err(kInvalidAddress);
  std::string path(without_trailing_slashes(url->path));
  url->path = path.empty() ? "/" : path;
  return url;
}

void append_path(net::Url& url, std::string_view piece) {
  std::string path(without_trailing_slashes(url.path));
  url.path = path.empty() ? "/" + std::string(piece) : path + "/" + std::string(piece);
}

void strip_path_suffix(net::Url& url, std::string_view suffix) {
  std::string path(without_trailing_slashes(url.path));
  if (std::string_view(path).ends_with(suffix)) path.resize(path.size() - suffix.size());
  path = std::string(without_trailing_slashes(path));
  url.path = path.empty() ? "/" : path;
}

base::Result<std::string> endpoint_url(std::string_view base, std::string_view protocol, std::string_view model,
                                       bool stream) {
  auto url = parse_base_url(base);
  if (!url) return base::err(url.error());
  return endpoint_for(*url, normalize_mode(protocol), model, stream);
}

base::Result<std::string> models_url(std::string_view base, std::string_view protocol) {
  auto url = parse_base_url(base);
  if (!url) return base::err(url.error());
  return models_for(*url, normalize_mode(protocol));
}

base::Result<UrlPair> compat_endpoint_urls(std::string_view base, std::string_view protocol, std::string_view model,
                                           bool stream) {
  auto url = parse_base_url(base);
  if (!url) return base::err(url.error());
  std::string mode = normalize_mode(protocol);
  auto u1 = endpoint_for(*url, mode, model, stream);
  if (!u1) return base::err(u1.error());
  if (!has_root_fallback(mode, *url)) return UrlPair{*u1, std::nullopt};
  auto u2 = endpoint_for(with_v1(*url), mode, model, stream);
  if (!u2) return base::err(u2.error());
  return UrlPair{*u2, *u1};
}

base::Result<std::string> protocol_base_url(const CompatProfile& connection, std::string_view protocol) {
  std::string mode = normalize_mode(protocol);
  std::string chosen = connection.base_url;
  if (mode != normalize_mode(connection.api_mode)) {
    if (auto it = connection.endpoints.find(mode); it != connection.endpoints.end() && !base::text::is_blank(it->second))
      chosen = it->second;
  }
  if (!is_http_url(chosen)) return base::err(kInvalidAddress);
  return trim_base_url(chosen);
}

base::Result<UrlPair> models_list_url(const CompatProfile& connection, std::string_view protocol) {
  if (auto it = connection.endpoints.find("models"); it != connection.endpoints.end() && !base::text::is_blank(it->second)) {
    if (!is_http_url(it->second)) return base::err(kInvalidModelsAddress);
    return UrlPair{base::text::trim(it->second), std::nullopt};
  }
  auto base = protocol_base_url(connection, protocol);
  if (!base) return base::err(base.error());
  auto url = parse_base_url(*base);
  if (!url) return base::err(url.error());
  std::string mode = normalize_mode(protocol);
  std::string u1 = models_for(*url, mode);
  if (!has_root_fallback(mode, *url)) return UrlPair{u1, std::nullopt};
  return UrlPair{models_for(with_v1(*url), mode), u1};
}

}  // namespace connection_urls

base::Result<HeaderSet> connection_headers(std::string_view protocol, const std::optional<std::string>& key,
                                           const TextMap& headers) {
  HeaderSet set;
  if (protocol == "anthropic") set["anthropic-version"] = {"2023-06-01", false};
  if (key && !base::text::is_blank(*key)) {
    if (!net::http::is_valid_header_value(*key)) return base::err("API 密钥包含无效字符。");
    if (protocol == "gemini") {
      set["x-goog-api-key"] = {*key, true};
    } else if (protocol == "anthropic") {
      set["x-api-key"] = {*key, true};
    } else {
      set["authorization"] = {"Bearer " + *key, true};
    }
  }
  for (const auto& [name, value] : headers) {  // std::map walks names in byte order
    if (!net::http::is_valid_header_name(name)) return base::err("请求头名称无效。");
    if (!net::http::is_valid_header_value(value)) return base::err("请求头的值包含无效字符。");
    set[base::text::ascii_lower(name)] = {value, true};
  }
  return set;
}

base::Result<std::shared_ptr<const net::http::Client>> build_connection_client(const HeaderSet& headers,
                                                                              bool check_loopback_owner) {
  net::http::ClientOptions options;
  options.connect_timeout = std::chrono::seconds(10);
  options.check_loopback_owner = check_loopback_owner;
  for (const auto& [name, h] : headers) options.default_headers.push_back({name, h.value, h.sensitive});
  auto client = net::http::Client::create(std::move(options));
  if (!client) return base::err("无法初始化供应商连接。");
  return *client;
}

}  // namespace nelvo::llm
