// The signed-in start of the start-up benchmark: serves the tests' hosted
// account fixture on 127.0.0.1 and leaves in this environment's data folder
// what a sign-in against it leaves (the protected session, an onboarded
// account configuration). Prints the service's address once all is in place,
// then serves until SIGTERM or SIGINT. Built by CMake as nelvo_hosted_fixture.
#include <signal.h>

#include <cstdio>

#include "config/config.hpp"
#include "config/load.hpp"
#include "config/save.hpp"
#include "paths.hpp"
#include "platform/account.hpp"
#include "support/hosted_service.hpp"
#include "sys/folders.hpp"

int main() {
  // Blocked before the server starts its thread, so only sigwait sees them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  using nelvo::testing::HostedService;
  HostedService service;
  if (auto stored = nelvo::testing::store_signed_in_session(service); !stored) {
    std::fprintf(stderr, "hosted_fixture: cannot store the session: %s\n", stored.error().c_str());
    return 1;
  }
  auto key = nelvo::platform::derive_account_key(service.base(), HostedService::kAccountId);
  if (!key) {
    std::fprintf(stderr, "hosted_fixture: %s\n", key.error().c_str());
    return 1;
  }
  nelvo::config::Config record = nelvo::config::default_config();
  record.app.onboarding_done = true;
  auto account = nelvo::paths::account_dir(nelvo::sys::system_folders(), *key);
  if (auto saved = nelvo::config::save(record, nelvo::config::config_path(account)); !saved) {
    std::fprintf(stderr, "hosted_fixture: cannot save the configuration: %s\n", saved.error().c_str());
    return 1;
  }
  std::printf("%s\n", service.base().c_str());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&stop, &sig);
  return 0;
}
