#include "net/local_route.hpp"

#include <map>
#include <mutex>

#include "net/url.hpp"

namespace nelvo::net {
namespace {

struct Routes {
  std::mutex m;
  std::map<std::string, std::filesystem::path> by_origin;
};

Routes& routes() {
  static Routes r;
  return r;
}

// ws and wss reach the same origin as http and https.
std::optional<std::string> http_origin(std::string_view text) {
  auto url = parse_url(text);
  if (!url) return std::nullopt;
  if (url->scheme == "ws") url->scheme = "http";
  if (url->scheme == "wss") url->scheme = "https";
  if (url->port && *url->port == default_port(url->scheme)) url->port.reset();
  return url->origin();
}

}  // namespace

void route_origin_to_socket(const std::string& origin, std::filesystem::path socket) {
  auto key = http_origin(origin);
  if (!key) return;
  std::lock_guard lock(routes().m);
  routes().by_origin[*key] = std::move(socket);
}

void drop_origin_route(const std::string& origin) {
  auto key = http_origin(origin);
  if (!key) return;
  std::lock_guard lock(routes().m);
  routes().by_origin.erase(*key);
}

std::optional<std::filesystem::path> socket_for_url(std::string_view url) {
  std::lock_guard lock(routes().m);
  if (routes().by_origin.empty()) return std::nullopt;
  auto key = http_origin(url);
  if (!key) return std::nullopt;
  auto it = routes().by_origin.find(*key);
  if (it == routes().by_origin.end()) return std::nullopt;
  return it->second;
}

}  // namespace nelvo::net
