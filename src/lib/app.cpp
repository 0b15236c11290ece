#include "lib/app.hpp"

#include <signal.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <thread>

#include "base/crypto.hpp"
#include "base/log.hpp"
#include "lib/context.hpp"
#include "lib/run.hpp"
#include "paths.hpp"
#include "shell/gtk/gtk_shell.hpp"
#include "sys/folders.hpp"
#include "sys/message_box.hpp"

namespace nelvo::lib {
namespace {
constexpr const char* kTarget = "nelvo_lib";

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

// Hands the application context, built on the start-up's context thread, to the shell.
class AppNeighbours final : public RecordingNeighbours {
 public:
  void build_context() override {
    RecordingNeighbours::build_context();
    if (shell) shell->set_context(std::make_shared<shell::Context>(context::build_context(context::embedded_assets())));
  }
  shell::gtk::GtkShell* shell = nullptr;
};

// One running instance per user and data directory.
std::string instance_name() {
  auto dir = paths::data_dir(sys::system_folders());
  return std::string(context::kIdentifier) + "-" + std::to_string(getuid()) + "-" +
         base::crypto::sha256_hex(dir.string()).substr(0, 16);
}

}  // namespace

base::Result<void> setup(shell::Shell& shell) {
  LOG_INFO(kTarget, "setup: started");
  auto account = paths::current_account_dir(sys::system_folders());
  // The folders are created by their writers; the pages may load files below them.
  shell.allow_asset_directory((account / "audios").string());
  shell.allow_asset_directory((account / "attachments").string());
  // The start-up window until the window set of the workspace takes over.
  shell::WindowSpec bar;
  bar.label = "bar";
  bar.title = "Orlendo";
  bar.url = "index.html?view=bar";
  bar.width = 360;
  bar.height = 64;
  bar.always_on_top = true;
  if (auto w = shell.create_window(bar); !w) return base::err("cannot create the bar window: " + w.error());
  return {};
}

void invoke_handler(shell::Shell&, shell::InvokeRequest request, shell::Reply reply) {
  reply(base::err("Command " + request.command + " not found"));
}

void run() {
  // Blocked before any thread starts, so only the watcher receives them.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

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
