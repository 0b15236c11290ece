#include "platform/request.hpp"

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <set>

#include "base/json_read.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "net/url.hpp"

namespace nelvo::platform {
namespace {
constexpr const char* kLog = "nelvo_lib::platform";
constexpr const char* kNeedsHttps = "服务器地址需为 HTTPS，本机开发可用 HTTP";
constexpr const char* kBadReply = "服务器返回格式错误";

bool is_local_host(std::string_view host) {
  return host == "localhost" || host == "127.0.0.1" || host == "[::1]" || host == "::1";
}

// Plain http to a local host: the program's own service.
bool is_plain_local(std::string_view address) {
  auto url = net::parse_url(address);
  return url && url->scheme == "http" && is_local_host(url->host);
}
base::Result<std::string> normalize_given(std::string_view address) {
  std::string text = base::text::trim(address);
  auto url = net::parse_url(text);
  if (!url) return base::err("服务器地址无效");
  bool scheme_ok = url->scheme == "https" || (url->scheme == "http" && is_local_host(url->host));
  if (url->host.empty() || !scheme_ok || !url->username.empty() || !url->password.empty() || url->query ||
      url->fragment) {
    return base::err(kNeedsHttps);
  }
  std::string out = url->href();
  while (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}

#ifdef NELVO_BUILTIN_SERVER_URL
constexpr const char* kBuiltIn = NELVO_BUILTIN_SERVER_URL;
#else
constexpr const char* kBuiltIn = kPersonalOrigin;
#endif

}  // namespace

std::string default_base_url() {
  if (const char* env = std::getenv("ORLENDO_SERVER_URL"); env && *env) {
    auto url = normalize_given(env);
    // The program's own service answers at its origin only: below a path it
    // would answer every request with 404.
    if (url && is_plain_local(*url) && net::parse_url(*url)->path != "/") {
      static std::mutex m;
      static std::set<std::string> warned;
      std::lock_guard lock(m);
      if (warned.insert(*url).second) {
        LOG_ERROR(kLog,
                  "platform: ORLENDO_SERVER_URL {} is refused: a local http address is the program's own service, "
                  "which answers only at its origin (no path); the built-in address is used",
                  *url);
      }
      return kBuiltIn;
    }
    if (url) return *url;
    static std::once_flag warned;
    std::call_once(warned, [] { LOG_WARN(kLog, "platform: ORLENDO_SERVER_URL is not a usable address; the built-in one is used"); });
  }
  return kBuiltIn;
}

base::Result<std::string> normalize_base_url(std::string_view address) {
  if (base::text::trim(address).empty()) return normalize_given(default_base_url());
  return normalize_given(address);
}

std::vector<std::string> local_service_origins(const Session& stored) {
  std::vector<std::string> origins;
  auto add = [&](const std::string& address) {
    if (!is_plain_local(address)) return;
    std::string origin = net::parse_url(address)->origin();
    if (std::find(origins.begin(), origins.end(), origin) == origins.end()) origins.push_back(origin);
  };
  if (auto base = normalize_base_url("")) add(*base);
  // A session stored against another local address (an earlier
  // ORLENDO_SERVER_URL, say) reaches the same service: its token is refused
  // there and cleared, and nothing goes to whoever holds that TCP port.
  add(stored.base_url);
  return origins;
}

base::Result<std::unique_ptr<net::http::Response>> send_request(const RequestSpec& spec,
                                                                const base::CancellationToken& token) {
  auto client = net::http::Client::create({.connect_timeout = spec.limits.connect,
                                           .overall_timeout = spec.limits.total,
                                           .default_headers = {},
                                           .follow_redirects = false,
                                           .read_idle_timeout = std::nullopt});
  if (!client) return base::err("无法创建连接");
  if (!net::http::is_valid_header_name(spec.method)) return base::err("请求类型无效");
  net::http::Request request;
  request.method = spec.method;
  // The program's own service answers at its origin only, so a session stored
  // below a path there still reaches it, and its token is judged there.
  std::string base = spec.session.base_url;
  if (is_plain_local(base)) base = net::parse_url(base)->origin();
  request.url = base + "/v1" + spec.path;
  if (!spec.session.token.empty()) {
    request.headers.push_back({"Authorization", "Bearer " + spec.session.token, true});
  }
  if (spec.body) {
    request.body = spec.body->dump(-1, ' ', false, Json::error_handler_t::replace);
    request.content_type = "application/json";
  }
  if (spec.idempotency_key) request.headers.push_back({"Idempotency-Key", *spec.idempotency_key, false});
  auto response = (*client)->send(request, token);
  // The transport's own error is neither shown nor logged: it may name the address.
  if (!response) return base::err("服务器连接失败，请检查网络");
  return std::move(*response);
}

base::Result<Json> request_json(const RequestSpec& spec, const base::CancellationToken& token) {
  auto response = send_request(spec, token);
  if (!response) return base::err(response.error());
  uint16_t status = (*response)->status();
  if (status == 204) return Json(nullptr);
  auto body = (*response)->read_all();
  if (!body) return base::err(kBadReply);
  Json value = Json::parse(*body, nullptr, false);
  if (value.is_discarded()) return base::err(kBadReply);
  if (status >= 200 && status <= 299) return value;
  if (auto message = base::json_read::string_member(value, "message")) return base::err(std::move(*message));
  return base::err("服务请求失败");
}

base::Result<Json> session_request(std::string method, std::string path, std::optional<Json> body,
                                   std::optional<std::string> idempotency_key, const base::CancellationToken& token) {
  Session session = current_session();
  if (session.base_url.empty()) return base::err("请先设置服务器地址");
  return request_json({.method = std::move(method),
                       .path = std::move(path),
                       .session = std::move(session),
                       .body = std::move(body),
                       .idempotency_key = std::move(idempotency_key),
                       .limits = Limits{}},
                      token);
}

}  // namespace nelvo::platform
