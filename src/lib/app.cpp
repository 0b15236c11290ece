#include "lib/app.hpp"

#include <signal.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <thread>

#include "base/log.hpp"
#include "lib/commands.hpp"
#include "gate.hpp"
#include "lib/fake_services.hpp"
#include "lib/run.hpp"
#include "lib/setup.hpp"
#include "sys/mic_consent.hpp"
#include "sys/settings_opener.hpp"
#include "shell/headless/headless_shell.hpp"
#include "sys/data_protection.hpp"
#include "sys/folders.hpp"
#include "sys/message_box.hpp"

namespace nelvo::lib {
namespace {
constexpr const char* kTarget = "nelvo_lib";

// The shell's managed-state store for this process.
state::Managed& managed_state() {
  static state::Managed managed;
  return managed;
}

std::optional<WebkitVersion> webkit_runtime_version() {
  return WebkitVersion{webkit_get_major_version(), webkit_get_minor_version()};
}

// SIGINT and SIGTERM ask the loop to exit, so the exit clean-up runs.
void watch_exit_signals(shell::Shell& shell) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  std::thread([set, &shell] {
    int sig = 0;
    if (sigwait(&set, &sig) == 0) shell.exit(0);
  }).detach();
}

}  // namespace

base::Result<void> setup(shell::Shell& shell) {
  // Subsystems not built yet are served by the recording stand-ins.
  static RecordingServices stand_ins;
  SetupDeps deps{sys::system_folders(),
                 sys::system_data_protection(),
                 managed_state(),
                 {stand_ins, stand_ins, stand_ins, stand_ins, sys::system_mic_consent(),
                  sys::system_settings_opener(), sys::system_folders()},
                 current_executable};
  if (auto r = run_setup(shell, deps); !r) return r;
  shell.set_second_instance_handler(
      [&shell](std::vector<std::string>) { gate::on_second_instance(shell, managed_state().get()); });
  return {};
}

void invoke_handler(shell::Shell& shell, shell::InvokeRequest request, shell::Reply reply) {
  dispatch(shell, managed_state(), std::move(request), std::move(reply));
}

void run() {
  // Blocked before any thread starts, so only the watcher receives them.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  static RecordingNeighbours neighbours;
  RunDeps deps{
      sys::system_folders(),
      sys::system_message_box(),
      neighbours,
      webkit_runtime_version,
      []() -> base::Result<std::unique_ptr<shell::Shell>> {
        LOG_INFO(kTarget, "app: starting the headless shell (no window shell is built yet)");
        return std::unique_ptr<shell::Shell>(new shell::headless::HeadlessShell());
      },
      setup,
      invoke_handler,
  };
  deps.make_shell = [inner = deps.make_shell]() -> base::Result<std::unique_ptr<shell::Shell>> {
    auto s = inner();
    if (s) watch_exit_signals(**s);
    return s;
  };
  std::exit(run_with(deps));
}

}  // namespace nelvo::lib
