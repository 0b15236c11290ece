// The signed-in start of the start-up benchmark: registers an account with
// the program's own account service in this environment's data folder and
// leaves there what a sign-in to it leaves (the protected session, an
// onboarded account configuration); the program then resumes against its own
// service, as a user's does (it answers every local http address itself, so
// a fixture of its own on a loopback port would never be reached). Prints
// the service's address once all is in place and the service has closed its
// folder again, then waits for SIGTERM or SIGINT. Built by CMake as
// nelvo_hosted_fixture.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "account/service.hpp"
#include "base/json_read.hpp"
#include "config/config.hpp"
#include "config/load.hpp"
#include "config/save.hpp"
#include "net/local_route.hpp"
#include "paths.hpp"
#include "platform/account.hpp"
#include "platform/request.hpp"
#include "platform/session.hpp"
#include "sys/data_protection.hpp"
#include "sys/folders.hpp"

namespace {
using nelvo::platform::Json;

int fail(const std::string& what) {
  std::fprintf(stderr, "hosted_fixture: %s\n", what.c_str());
  return 1;
}

}  // namespace

int main() {
  // Blocked before the service starts its threads, so only sigwait sees them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  namespace platform = nelvo::platform;
  const auto data_dir = nelvo::paths::data_dir(nelvo::sys::system_folders());
  const std::string origin = platform::kPersonalOrigin;
  Json account;
  {
    auto service = nelvo::account::Service::open({.data_dir = data_dir / "service", .personal = true});
    if (!service) return fail(service.error());
    const auto socket = std::filesystem::temp_directory_path() / ("nelvo-bench-" + std::to_string(getpid()) + ".sock");
    if (auto r = (*service)->listen_unix(socket); !r) return fail(r.error());
    nelvo::net::route_origin_to_socket(origin, socket);
    const Json who = {{"email", "bench@example.com"}, {"password", "a long enough password"}};
    if (auto r = platform::platform_public(origin, "register", who); !r) return fail("register: " + r.error());
    platform::Session service_only;
    service_only.base_url = origin;
    auto login = platform::request_json({"POST", "/auth/login", service_only, who, std::nullopt, platform::Limits{}});
    if (!login) return fail("login: " + login.error());
    account = *login;
    (*service)->stop();
    nelvo::net::drop_origin_route(origin);
    std::filesystem::remove(socket);
  }
  platform::Session session;
  session.base_url = origin;
  session.token = nelvo::base::json_read::string_member(account, "access_token").value_or("");
  const Json* user = nelvo::base::json_read::member(account, "user");
  auto id = user ? nelvo::base::json_read::string_member(*user, "id") : std::nullopt;
  if (session.token.empty() || !id) return fail("the sign-in answered no token or account");
  auto key = platform::derive_account_key(origin, *id);
  if (!key) return fail(key.error());
  session.account_key = *key;
  if (auto stored = platform::store_session({nelvo::sys::system_folders(), nelvo::sys::system_data_protection()}, session);
      !stored) {
    return fail("cannot store the session: " + stored.error());
  }
  nelvo::config::Config record = nelvo::config::default_config();
  record.app.onboarding_done = true;
  auto account_dir = nelvo::paths::account_dir(nelvo::sys::system_folders(), *key);
  if (auto saved = nelvo::config::save(record, nelvo::config::config_path(account_dir)); !saved) {
    return fail("cannot save the configuration: " + saved.error());
  }
  std::printf("%s\n", origin.c_str());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&stop, &sig);
  return 0;
}
