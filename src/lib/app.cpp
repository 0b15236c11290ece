#include "lib/app.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cerrno>
#include <cstdlib>
#include <thread>

#include "base/crypto.hpp"
#include "base/log.hpp"
#include "gate.hpp"
#include "lib/commands.hpp"
#include "lib/context.hpp"
#include "lib/fake_services.hpp"
#include "lib/run.hpp"
#include "lib/setup.hpp"
#include "paths.hpp"
#include "shell/gtk/gtk_shell.hpp"
#include "sys/data_protection.hpp"
#include "sys/folders.hpp"
#include "sys/message_box.hpp"
#include "sys/mic_consent.hpp"
#include "sys/settings_opener.hpp"

namespace nelvo::lib {
namespace {

// The shell's managed-state store for this process.
state::Managed& managed_state() {
  static state::Managed managed;
  return managed;
}

std::optional<WebkitVersion> webkit_runtime_version() {
  return WebkitVersion{webkit_get_major_version(), webkit_get_minor_version()};
}

// SIGINT and SIGTERM ask the loop to exit, so the exit clean-up runs. A
// handler and a pipe rather than a blocked mask: the web engine resets the
// main thread's signal mask, which let the default action kill the process.
int g_signal_pipe[2] = {-1, -1};

void on_exit_signal(int) {
  char c = 1;
  [[maybe_unused]] auto n = write(g_signal_pipe[1], &c, 1);
}

void watch_exit_signals(shell::Shell& shell) {
  if (pipe2(g_signal_pipe, O_CLOEXEC) != 0) return;
  struct sigaction sa{};
  sa.sa_handler = on_exit_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  std::thread([&shell] {
    char c;
    while (read(g_signal_pipe[0], &c, 1) < 0 && errno == EINTR) {
    }
    shell.exit(0);
  }).detach();
}

// Hands the application context, built on the start-up's context thread, to the shell.
class AppNeighbours final : public RecordingNeighbours {
 public:
  void build_context() override {
    RecordingNeighbours::build_context();
    if (shell) shell->set_context(std::make_shared<shell::Context>(context::build_context(context::embedded_assets())));
  }
  shell::gtk::GtkShell* shell = nullptr;
};

// A borderless, transparent, always-on-top window showing the page's view of that label.
shell::WindowSpec workspace_window(const std::string& label, int width, int height) {
  shell::WindowSpec spec;
  spec.label = label;
  spec.title = "Orlendo";
  spec.url = "index.html?view=" + label;
  spec.width = width;
  spec.height = height;
  spec.decorations = false;
  spec.transparent = true;
  spec.always_on_top = true;
  spec.skip_taskbar = true;
  return spec;
}

// Until the window set of the workspace lands, the start-up windows are plain
// shell windows of the sizes the workspace uses; the rest stays recorded.
class StartupStandIns final : public RecordingServices {
 public:
  explicit StartupStandIns(shell::Shell& shell) : shell_(shell) {}
  base::Result<void> create_startup_windows(const std::string& accent) override {
    if (auto r = RecordingServices::create_startup_windows(accent); !r) return r;
    shell::WindowSpec bar = workspace_window("bar", 172, 64);
    if (accent.size() == 7 && accent.front() == '#') bar.background = accent + "15";
    if (auto w = shell_.create_window(bar); !w) return base::err(w.error());
    shell::WindowSpec alert = workspace_window("alert", 340, 100);
    alert.focus = false;
    alert.visible = false;
    if (auto w = shell_.create_window(alert); !w) return base::err(w.error());
    return {};
  }

 private:
  shell::Shell& shell_;
};

// One running instance per user and data directory.
std::string instance_name() {
  auto dir = paths::data_dir(sys::system_folders());
  return std::string(context::kIdentifier) + "-" + std::to_string(getuid()) + "-" +
         base::crypto::sha256_hex(dir.string()).substr(0, 16);
}

}  // namespace

base::Result<void> setup(shell::Shell& shell) {
  // Subsystems not built yet are served by the recording stand-ins.
  static StartupStandIns stand_ins(shell);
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
  static AppNeighbours neighbours;
  RunDeps deps{
      sys::system_folders(),
      sys::system_message_box(),
      neighbours,
      webkit_runtime_version,
      []() -> base::Result<std::unique_ptr<shell::Shell>> {
        auto built = shell::gtk::GtkShell::create({instance_name(), true, {}});
        if (!built) return std::unexpected(built.error());
        neighbours.shell = built->get();
        return std::unique_ptr<shell::Shell>(std::move(*built));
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
