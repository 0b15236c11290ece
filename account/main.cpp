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
namespace cli = account::cli;

constexpr std::string_view kServeUsage =
    "usage:\n"
    "  orlendo-account serve [--data DIR] [--listen HOST:PORT] [--cert FILE --key FILE]\n";

constexpr std::string_view kFooter =
    "  orlendo-account --help | --version | COMMAND --help\n"
    "\n"
    "DIR, the service's data folder, is the same for every command; it defaults to\n"
    "~/.orlendo-account. The listening address, certificate and key may also come\n"
    "from DIR/service.toml ([server] listen, certificate, private_key; relative paths\n"
    "there are taken from DIR). SIGHUP has serve read its settings, certificate and\n"
    "key again; SIGINT and SIGTERM end it.\n";

constexpr const char* kLog = "nelvo_lib::account::main";

sigset_t served_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

// A setting's path is the data folder's; one given on the command line is the caller's.
std::string in_data_dir(const std::filesystem::path& data, const std::string& path) {
  if (path.empty() || std::filesystem::path(path).is_absolute()) return path;
  return (data / path).string();
}

int serve(cli::Arguments& args) {
  auto data = cli::data_dir(args);
  auto listen_arg = args.value("--listen");
  auto cert_arg = args.value("--cert");
  auto key_arg = args.value("--key");
  if (auto bad = args.leftover()) return cli::misuse(kServeUsage, *bad);
  if (!data) return cli::misuse(kServeUsage, data.error());
  account::raise_descriptor_limit();
  auto service = account::Service::open({.data_dir = *data, .personal = false});
  if (!service) return cli::fail(1, service.error());
  const auto& server = (*service)->context().settings->server;
  std::string listen = listen_arg.value_or(server.listen);
  std::string cert = cert_arg.value_or(in_data_dir(*data, server.certificate));
  std::string key = key_arg.value_or(in_data_dir(*data, server.private_key));
  auto address = cli::parse_listen(listen.empty() ? "127.0.0.1:8443" : listen);
  if (!address) return cli::fail(2, address.error());
  std::optional<account::TlsFiles> tls;
  if (!cert.empty() || !key.empty()) {
    if (cert.empty() || key.empty()) return cli::fail(2, "TLS needs both --cert and --key");
    tls = account::TlsFiles{cert, key};
  } else if (!cli::is_loopback(address->host)) {
    // The program sends passwords and screenshots; only a local proxy may take them in the clear.
    return cli::fail(2, "a non-loopback address needs --cert and --key");
  }
  auto port = (*service)->listen_tcp(address->host, address->port, tls);
  if (!port) return cli::fail(1, port.error());
  std::fprintf(stderr, "orlendo-account: serving %s on %s:%u with data in %s\n", tls ? "https" : "http",
               address->host.c_str(), *port, data->c_str());
  // SIGHUP reads the settings, the certificate and the key again (a renewal,
  // logrotate); the others end the service.
  sigset_t set = served_signals();
  for (;;) {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) continue;
    if (sig != SIGHUP) break;
    LOG_INFO(kLog, "account: SIGHUP: reading the settings, the certificate and the key again");
    (void)(*service)->reload();
  }
  (*service)->stop();
  return 0;
}

// Every command; each brings its own usage lines.
const cli::Command kServe{"serve", kServeUsage, serve};
const cli::Command* const kCommands[] = {&kServe, &cli::kCodes, &cli::kUsers, &cli::kInvites, &cli::kBackup};

std::string full_usage() {
  std::string out = "usage:\n";
  for (const auto* c : kCommands) out += c->usage.substr(c->usage.find('\n') + 1);
  return out + std::string(kFooter);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> words(argv + 1, argv + argc);
  const std::string first = words.empty() ? "" : words[0];
  // Help and version touch nothing, not even the logger.
  if (first == "--help" || first == "-h") {
    std::fputs(full_usage().c_str(), stdout);
    return 0;
  }
  if (first == "--version") {
    std::printf("orlendo-account %s\n", NELVO_VERSION);
    return 0;
  }
  const cli::Command* command = nullptr;
  for (const auto* c : kCommands) {
    if (c->name == first) command = c;
  }
  if (!command) {
    std::fprintf(stderr, "orlendo-account: %s\n%s", first.empty() ? "a command is needed" : ("unknown command " + first).c_str(),
                 full_usage().c_str());
    return 2;
  }
  cli::Arguments args(std::vector<std::string>(words.begin() + 1, words.end()));
  if (args.wants_help()) {
    std::fputs(std::string(command->usage).c_str(), stdout);
    return 0;
  }
  // The service's own lines show by default beside the shared parts'.
  if (!std::getenv("ORLENDO_LOG")) setenv("ORLENDO_LOG", "nelvo_lib=info", 1);
  base::log::init_from_env();
  // Signals are taken by sigwait; block them before any thread starts.
  sigset_t set = served_signals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signal(SIGPIPE, SIG_IGN);
  return command->run(args);
}
