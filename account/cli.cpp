#include "account/cli.hpp"

#include <cstdio>
#include <cstdlib>

#include "account/codes.hpp"
#include "account/service.hpp"

namespace nelvo::account::cli {

std::optional<std::string> Arguments::value(const std::string& name) {
  for (size_t i = 0; i + 1 < words_.size(); ++i) {
    if (words_[i] == name) {
      std::string v = words_[i + 1];
      words_.erase(words_.begin() + static_cast<long>(i), words_.begin() + static_cast<long>(i) + 2);
      return v;
    }
  }
  return std::nullopt;
}

std::optional<std::string> Arguments::verb() {
  if (words_.empty() || words_.front().starts_with("--")) return std::nullopt;
  std::string v = words_.front();
  words_.erase(words_.begin());
  return v;
}

std::filesystem::path data_dir(Arguments& args) {
  if (auto dir = args.value("--data")) return std::filesystem::absolute(*dir);
  const char* home = std::getenv("HOME");
  return std::filesystem::path(home && *home ? home : "/tmp") / ".orlendo-account";
}

base::Result<ListenAddress> parse_listen(const std::string& text) {
  auto colon = text.rfind(':');
  if (colon == std::string::npos || colon + 1 >= text.size()) return base::err("listen needs host:port, not " + text);
  ListenAddress a;
  a.host = text.substr(0, colon);
  if (a.host.size() >= 2 && a.host.front() == '[' && a.host.back() == ']') a.host = a.host.substr(1, a.host.size() - 2);
  char* end = nullptr;
  long port = std::strtol(text.c_str() + colon + 1, &end, 10);
  if (*end != '\0' || port < 0 || port > 65535) return base::err("not a port: " + text.substr(colon + 1));
  a.port = static_cast<uint16_t>(port);
  return a;
}

bool is_loopback(const std::string& host) {
  return host == "::1" || host == "localhost" || host.starts_with("127.");
}

int codes(Arguments& args) {
  auto verb = args.verb();
  auto credits = args.value("--credits");
  auto count = args.value("--count");
  auto data = data_dir(args);
  if (verb != "create" || !credits || !args.leftovers().empty()) {
    std::fputs("usage: orlendo-account codes create --credits N [--count K] [--data DIR]\n", stderr);
    return 2;
  }
  char* end = nullptr;
  long long n = std::strtoll(credits->c_str(), &end, 10);
  long long k = count ? std::strtoll(count->c_str(), nullptr, 10) : 1;
  if (*end != '\0' || n <= 0 || k <= 0 || k > 10000) {
    std::fputs("orlendo-account: --credits and --count must be positive whole numbers\n", stderr);
    return 2;
  }
  auto service = Service::open({.data_dir = data, .personal = false});
  if (!service) {
    std::fprintf(stderr, "orlendo-account: %s\n", service.error().c_str());
    return 1;
  }
  const auto& c = (*service)->context();
  auto made = create_codes(*c.store, *c.secrets, n, static_cast<int>(k));
  if (!made) {
    std::fprintf(stderr, "orlendo-account: %s\n", made.error().c_str());
    return 1;
  }
  for (const auto& code : *made) std::printf("%s\n", code.c_str());
  return 0;
}

}  // namespace nelvo::account::cli
