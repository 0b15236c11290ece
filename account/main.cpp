// orlendo-account: the account service for a team host, and its operator's tools.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "account/cli.hpp"
#include "account/service.hpp"
#include "base/log.hpp"

namespace {
using namespace nelvo;

constexpr const char* kUsage =
    "usage:\n"
    "  orlendo-account serve [--data DIR] [--listen HOST:PORT] [--cert FILE --key FILE]\n"
    "  orlendo-account codes create --credits N [--count K] [--data DIR]\n"
    "\n"
    "DIR defaults to ~/.orlendo-account; the listening address, certificate and key\n"
    "may also come from DIR/service.toml ([server] listen, certificate, private_key).\n";

int usage() {
  std::fputs(kUsage, stderr);
  return 2;
}

int serve(account::cli::Arguments& args) {
  account::raise_descriptor_limit();
  auto data = account::cli::data_dir(args);
  auto service = account::Service::open({.data_dir = data, .personal = false});
  if (!service) {
    std::fprintf(stderr, "orlendo-account: %s\n", service.error().c_str());
    return 1;
  }
  const auto& server = (*service)->context().settings->server;
  std::string listen = args.value("--listen").value_or(server.listen);
  std::string cert = args.value("--cert").value_or(server.certificate);
  std::string key = args.value("--key").value_or(server.private_key);
  if (!args.leftovers().empty()) return usage();
  auto address = account::cli::parse_listen(listen.empty() ? "127.0.0.1:8443" : listen);
  if (!address) {
    std::fprintf(stderr, "orlendo-account: %s\n", address.error().c_str());
    return 2;
  }
  std::optional<account::TlsFiles> tls;
  if (!cert.empty() || !key.empty()) {
    if (cert.empty() || key.empty()) {
      std::fputs("orlendo-account: TLS needs both --cert and --key\n", stderr);
      return 2;
    }
    tls = account::TlsFiles{cert, key};
  } else if (!account::cli::is_loopback(address->host)) {
    // The program sends passwords and screenshots; only a local proxy may take them in the clear.
    std::fputs("orlendo-account: a non-loopback address needs --cert and --key\n", stderr);
    return 2;
  }
  auto port = (*service)->listen_tcp(address->host, address->port, tls);
  if (!port) {
    std::fprintf(stderr, "orlendo-account: %s\n", port.error().c_str());
    return 1;
  }
  std::fprintf(stderr, "orlendo-account: serving %s on %s:%u with data in %s\n", tls ? "https" : "http",
               address->host.c_str(), *port, data.c_str());
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  int sig = 0;
  sigwait(&set, &sig);
  (*service)->stop();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // The service's own lines show by default beside the shared parts'.
  if (!std::getenv("ORLENDO_LOG")) setenv("ORLENDO_LOG", "nelvo_lib=info", 1);
  base::log::init_from_env();
  // Signals are taken by sigwait; block them before any thread starts.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> words(argv + 1, argv + argc);
  if (words.empty()) return usage();
  account::cli::Arguments args(std::vector<std::string>(words.begin() + 1, words.end()));
  if (words[0] == "serve") return serve(args);
  if (words[0] == "codes") return account::cli::codes(args);
  return usage();
}
