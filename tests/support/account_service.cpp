#include "support/account_service.hpp"

#include <atomic>
#include <stdexcept>

#include "base/fs.hpp"
#include "net/local_route.hpp"

namespace nelvo::testing {
namespace {
std::atomic<int> g_next_port{42000};
}

std::string account_program() {
  return (std::filesystem::path(NELVO_ORLENDO_BIN).parent_path() / "orlendo-account").string();
}

uint16_t serving_port(Child& service) {
  if (!service.wait_stderr_contains(" with data in ", std::chrono::seconds(120))) return 0;
  const std::string said = service.stderr_text();
  const auto at = said.find("127.0.0.1:", said.find("serving "));
  return at == std::string::npos ? 0 : static_cast<uint16_t>(std::stoi(said.substr(at + 10)));
}

ToolRun run_account_program(std::vector<std::string> args, std::map<std::string, std::string> env,
                            std::vector<std::string> unset) {
  args.insert(args.begin(), account_program());
  Child child(std::move(args), std::move(env), std::move(unset));
  ToolRun r;
  r.exit = child.wait(std::chrono::seconds(120)).value_or(-1);
  r.out = child.stdout_text();
  r.err = child.stderr_text();
  return r;
}

base::Result<account::Settings> settings_from(const std::string& service_toml) {
  TempDir dir;
  if (auto written = base::write_atomic(dir / "service.toml", service_toml); !written) return std::unexpected(written.error());
  return account::load_settings(dir.path(), [](const char*) -> std::optional<std::string> { return std::nullopt; });
}

std::string AccountService::next_origin() { return "http://127.0.0.1:" + std::to_string(g_next_port++); }

AccountService::AccountService(Options options) : options_(std::move(options)) {
  data_dir_ = dir_ / "service";
  socket_ = dir_ / "account.sock";
  origin_ = options_.origin.empty() ? next_origin() : options_.origin;
  if (auto made = base::create_private_dir(data_dir_); !made) throw std::runtime_error(made.error());
  if (!options_.service_toml.empty()) {
    if (auto r = base::write_atomic(data_dir_ / "service.toml", options_.service_toml); !r) throw std::runtime_error(r.error());
  }
  if (!options_.keys_toml.empty()) {
    if (auto r = base::write_atomic(data_dir_ / "keys.toml", options_.keys_toml, 0600); !r) throw std::runtime_error(r.error());
  }
  if (!options_.choices_toml.empty()) {
    if (auto r = base::write_atomic(data_dir_ / "choices.toml", options_.choices_toml, 0600); !r) throw std::runtime_error(r.error());
  }
  start();
  net::route_origin_to_socket(origin_, socket_);
}

AccountService::~AccountService() {
  if (service_) service_->stop();
  net::drop_origin_route(origin_);
}

void AccountService::start() {
  auto opened = account::Service::open({.data_dir = data_dir_,
                                        .personal = options_.personal,
                                        .env = options_.env,
                                        .extra_routes = options_.extra_routes,
                                        .speech_recognizer = options_.speech_recognizer,
                                        .answer_limit = options_.answer_limit,
                                        .health = options_.health,
                                        .speech_limits = options_.speech_limits});
  if (!opened) throw std::runtime_error("account service: " + opened.error());
  service_ = std::move(*opened);
  if (auto r = service_->listen_unix(socket_); !r) throw std::runtime_error("account service: " + r.error());
}

void AccountService::restart() {
  service_->stop();
  service_.reset();
  start();
}

}  // namespace nelvo::testing
