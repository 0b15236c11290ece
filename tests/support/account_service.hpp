#pragma once
// The project's own account service on a Unix socket in a temporary folder,
// reached by the program's clients at its own origin (routed to the socket
// as the program routes its personal service). Settings and keys are the
// files a test writes; the environment is empty unless given.
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "account/service.hpp"
#include "support/child.hpp"

namespace nelvo::testing {

// The built orlendo-account program, beside the program's own.
std::string account_program();

// orlendo-account run to its end with `args`: its exit code (-1 when it did
// not end within two minutes) and what it printed.
struct ToolRun {
  int exit = -1;
  std::string out, err;
};
ToolRun run_account_program(std::vector<std::string> args, std::map<std::string, std::string> env = {},
                            std::vector<std::string> unset = {});

// The loopback port a started `orlendo-account serve` says it serves on, once
// it has said so; 0 when it ended or said none within two minutes.
uint16_t serving_port(Child& service);

// `service_toml` as the only file of a data folder, read with an empty environment.
base::Result<account::Settings> settings_from(const std::string& service_toml);

class AccountService {
 public:
  struct Options {
    std::string service_toml = {};  // written as service.toml when not empty
    std::string keys_toml = {};     // written as keys.toml (mode 0600) when not empty
    std::string choices_toml = {};  // the settings section's own file, when not empty
    account::Environment env = [](const char*) -> std::optional<std::string> { return std::nullopt; };
    bool personal = true;
    // Served after the service's own routes (a stand-in for a module not there).
    std::function<void(account::Router&)> extra_routes = nullptr;
    std::shared_ptr<account::speech::Recognizer> speech_recognizer = nullptr;
    std::optional<std::chrono::milliseconds> answer_limit = std::nullopt;
    account::HealthOptions health = {};
    account::speech::SpeechLimits speech_limits = {};
    // Its origin; empty: a fresh one (next_origin).
    std::string origin = {};
  };
  // An origin no other fixture of this process has, for a test that must name
  // it (in the environment, say) before the service starts.
  static std::string next_origin();
  AccountService() : AccountService(Options{}) {}
  explicit AccountService(Options options);
  ~AccountService();
  AccountService(const AccountService&) = delete;
  AccountService& operator=(const AccountService&) = delete;

  // "http://127.0.0.1:<n>", distinct per fixture in the process.
  const std::string& origin() const { return origin_; }
  const std::filesystem::path& data_dir() const { return data_dir_; }
  const std::filesystem::path& socket() const { return socket_; }
  account::Service& service() { return *service_; }
  // Stops and opens the same data folder again (a restart of the service).
  void restart();

 private:
  void start();
  Options options_;
  TempDir dir_;
  std::filesystem::path data_dir_;
  std::filesystem::path socket_;
  std::string origin_;
  std::unique_ptr<account::Service> service_;
};

}  // namespace nelvo::testing
