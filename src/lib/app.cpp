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
#include "dispatch.hpp"
#include "gate.hpp"
#include "lib/app_services.hpp"
#include "lib/commands.hpp"
#include "lib/context.hpp"
#include "lib/run.hpp"
#include "lib/setup.hpp"
#include "lib/voice_service.hpp"
#include "paths.hpp"
#include "platform/request.hpp"
#include "platform/session.hpp"
#include "shell/gtk/gtk_shell.hpp"
#include "sys/data_protection.hpp"
#include "sys/folders.hpp"
#include "sys/message_box.hpp"
#include "sys/mic_consent.hpp"
#include "sys/mouse_hook.hpp"
#include "sys/screen.hpp"
#include "sys/settings_opener.hpp"
#include "lib/windows_service.hpp"

namespace nelvo::lib {
namespace {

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

}  // namespace

std::string instance_name() {
  auto dir = paths::data_dir(sys::system_folders());
  return std::string(context::kIdentifier) + "-" + std::to_string(getuid()) + "-" +
         base::crypto::sha256_hex(dir.string()).substr(0, 16);
}

state::Managed& managed_state() {
  static state::Managed managed;
  return managed;
}

namespace {
platform::LocalServiceStarter g_service_starter;
std::unique_ptr<platform::LocalService> g_service;

// The program's own account service serves the local origins of this start
// before any page loads (the first page resumes and checks for updates as it
// mounts). Its socket is bound here; its data opens on its own thread.
void start_account_service() {
  if (!g_service_starter) return;
  auto origins = platform::local_service_origins(platform::current_session());
  if (origins.empty()) return;
  auto started = g_service_starter({origins, paths::data_dir(sys::system_folders()) / "service"});
  if (!started) {
    LOG_ERROR("nelvo_lib::account", "account: the program's own account service could not start: {}", started.error());
    return;
  }
  g_service = std::move(*started);
}
}  // namespace

void use_account_service(platform::LocalServiceStarter starter) { g_service_starter = std::move(starter); }

void stop_account_service() {
  if (g_service) g_service->stop();
}

base::Result<void> setup(shell::Shell& shell) {
  start_account_service();
  static sys::Screen& screen = sys::system_screen();
  static capture::windows::WindowCapturePolicy capture_policy(screen);
  static auto desktop_privacy = std::make_shared<privacy::Privacy>(shell, capture_policy, managed_state().shell_work());
  static capture_control::Service capture(shell, managed_state());
  static AppWindowsService windows_service(shell, managed_state(), desktop_privacy,
                                           [] { return std::shared_ptr<sys::MouseHook>(sys::system_mouse_hook()); });
  static AppAskService ask(shell, managed_state());
  static AppVoiceService voice(shell, managed_state());
  auto registrar = std::make_shared<hotkey::ShellRegistrar>(
      shell, [&shell] { return dispatch::make_hotkey_dispatcher(shell, managed_state().shared()); });
  SetupDeps deps{sys::system_folders(),
                 managed_state(),
                 {windows_service, capture, voice, ask, sys::system_mic_consent(),
                  sys::system_settings_opener(), sys::system_folders(), sys::system_data_protection()},
                 current_executable,
                 desktop_privacy,
                 registrar,
                 [](state::AppState& s) {
                   s.capture_desktop = std::make_shared<capture::windows::CaptureDesktop>(
                       screen, desktop_privacy->capture_state(), capture_policy);
                   // The service is static: the state's handle does not own it.
                   s.capture_control = std::shared_ptr<capture_control::CaptureControl>(
                       std::shared_ptr<void>(), &capture);
                   s.screen_source = std::make_shared<capture_control::Screenshots>(s);
                   // Owned here, for as long as the program runs.
                   s.local_service = std::shared_ptr<platform::LocalService>(std::shared_ptr<void>(), g_service.get());
                 }};
  if (auto r = run_setup(shell, deps); !r) return r;
  shell.set_second_instance_handler(
      [&shell](std::vector<std::string>) { gate::on_second_instance(shell, managed_state().get()); });
  return {};
}

void invoke_handler(shell::Shell& shell, shell::InvokeRequest request, shell::Reply reply) {
  dispatch(shell, managed_state(), std::move(request), std::move(reply));
}

std::shared_ptr<const shell::Context> app_context() {
  return std::make_shared<const shell::Context>(context::build_context(context::embedded_assets()));
}

void run(platform::LocalServiceStarter account_service) {
  use_account_service(std::move(account_service));
  RunDeps deps{
      sys::system_folders(),
      sys::system_message_box(),
      managed_state(),
      [] { load_hosted_session(sys::system_folders(), sys::system_data_protection()); },
      webkit_runtime_version,
      app_context,
      [](std::shared_ptr<const shell::Context> context) -> base::Result<std::unique_ptr<shell::Shell>> {
        auto built = shell::gtk::GtkShell::create({instance_name(), true, {}});
        if (!built) return std::unexpected(built.error());
        (*built)->set_context(std::move(context));
        return std::unique_ptr<shell::Shell>(std::move(*built));
      },
      setup,
      invoke_handler,
      stop_account_service,
  };
  deps.make_shell = [inner = deps.make_shell](std::shared_ptr<const shell::Context> context)
      -> base::Result<std::unique_ptr<shell::Shell>> {
    auto s = inner(std::move(context));
    if (s) watch_exit_signals(**s);
    return s;
  };
  std::exit(run_with(deps));
}

}  // namespace nelvo::lib
