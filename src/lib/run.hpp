#pragma once
// Process start-up, the run-event handler and exit clean-up.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "shell/context.hpp"
#include "shell/shell.hpp"
#include "state.hpp"
#include "sys/folders.hpp"
#include "sys/message_box.hpp"

namespace nelvo::lib {

struct WebkitVersion {
  unsigned major = 0;
  unsigned minor = 0;
};

// The oldest WebKitGTK whose script-message replies the page bridge uses.
inline constexpr WebkitVersion kMinimumWebkit{2, 40};

// The start-up failure text for a too-old or missing runtime, or nothing when usable.
std::optional<std::string> webview_runtime_problem(std::optional<WebkitVersion> found);

struct RunDeps {
  sys::KnownFolders& folders;
  sys::MessageBox& message_box;
  // Where setup registers the shared state; the exit clean-up stops through it.
  state::Managed& managed;
  // Reads the stored hosted session, which may wait on a locked keyring: it runs
  // on the blocking pool while the shell is built, and the loop starts after it.
  std::function<void()> load_session;
  // Runtime version of the webview library; nothing when it cannot be loaded.
  std::function<std::optional<WebkitVersion>()> webkit_version;
  // Builds the application context (runs on a thread with an 8 MiB stack).
  std::function<std::shared_ptr<const shell::Context>()> build_context;
  // Creates the shell with that context; an error is "application build failed: " + text.
  std::function<base::Result<std::unique_ptr<shell::Shell>>(std::shared_ptr<const shell::Context>)> make_shell;
  // Registered as the setup step (runs on the main thread when the loop is ready).
  std::function<base::Result<void>(shell::Shell&)> setup;
  // Registered as the command dispatcher.
  std::function<void(shell::Shell&, shell::InvokeRequest, shell::Reply)> invoke;
  // Runs at the exit event after the clean-up (before a restart's exec).
  std::function<void()> after_exit;
};

// The whole start-up; returns the exit code the process ends with.
int run_with(RunDeps& deps);

// The installed panic hook: crash log and box, then the previous hook.
void install_panic_hook(const sys::KnownFolders& folders, sys::MessageBox& box);

// Exit clean-up for the exit-requested and exit events, through the same
// services as quit_application; safe to repeat. Panics when no state was registered.
void on_run_event(state::Managed& managed, shell::RunEvent event);
// Stops meeting listening (finalised) and then dictation.
void stop_voice_sessions(state::AppState& s);

}  // namespace nelvo::lib
