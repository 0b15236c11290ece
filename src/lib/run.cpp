#include "lib/run.hpp"

#include <fmt/format.h>

#include <cstdio>

#include "base/log.hpp"
#include "base/panic.hpp"
#include "base/runtime.hpp"
#include "lib/crash_log.hpp"

namespace nelvo::lib {
namespace {
constexpr const char* kTarget = "nelvo_lib";
constexpr size_t kContextStack = 8 * 1024 * 1024;
// How long exit waits for the ask runs and their follow-ups once cancelled.
constexpr auto kAskExitLimit = std::chrono::seconds(2);
// How long the shell outlives the loop for the page calls still running.
constexpr auto kShellWorkExitLimit = std::chrono::seconds(2);
}  // namespace

std::optional<std::string> webview_runtime_problem(std::optional<WebkitVersion> found) {
  std::string detail;
  if (!found) {
    detail = "the WebKitGTK library could not be loaded";
  } else if (found->major < kMinimumWebkit.major ||
             (found->major == kMinimumWebkit.major && found->minor < kMinimumWebkit.minor)) {
    detail = fmt::format("found version {}.{}, need {}.{} or newer", found->major, found->minor, kMinimumWebkit.major,
                         kMinimumWebkit.minor);
  } else {
    return std::nullopt;
  }
  return "Nelvo needs the WebKitGTK 4.1 web engine, which is missing or damaged (" + detail +
         "). Install it from the package libwebkit2gtk-4.1-0 then launch Nelvo again.";
}

void install_panic_hook(const sys::KnownFolders& folders, sys::MessageBox& box) {
  auto previous = std::make_shared<base::PanicHook>();
  *previous = base::set_panic_hook([&folders, &box, previous](const std::string& rendered) {
    report_startup_failure(rendered, folders, box);
    if (*previous) (*previous)(rendered);
  });
}

void stop_voice_sessions(state::AppState& s) {
  s.services.voice.stop_listening();
  s.services.voice.stop_dictation();
}

void on_run_event(state::Managed& managed, shell::RunEvent event) {
  if (event != shell::RunEvent::ExitRequested && event != shell::RunEvent::Exit) return;
  state::AppState& s = managed.get();
  stop_voice_sessions(s);
  s.services.capture.stop();
  // From now on a side-button press does nothing.
  s.side_buttons->recording_word.store(0);
  s.side_buttons->workspace_open.store(false);
  s.services.windows.stop_side_buttons();
  // They hold the shell, which goes once the loop has returned.
  if (!s.ask_runtime->shut_down(kAskExitLimit)) {
    LOG_WARN(kTarget, "app: ask work still running at exit; it reaches no window");
  }
  // Every MCP server at once: stdin closed, a second's grace, SIGTERM to its
  // process group, a second more, then SIGKILL. The map is emptied and takes
  // no new servers, so a second run of this clean-up (exit requested, then
  // exit) finds nothing.
  s.mcp_servers->stop_all(true);
}

int run_with(RunDeps& deps) {
  install_panic_hook(deps.folders, deps.message_box);
  base::log::init_from_env();

  if (auto problem = webview_runtime_problem(deps.webkit_version())) {
    report_startup_failure(*problem, deps.folders, deps.message_box);
    return 1;
  }

  // Waited for on every way out, so the read never outlives what it uses.
  struct Joined {
    base::Task<void> task;
    ~Joined() { (void)task.join(); }
  } session_read{base::spawn_blocking([&deps] { deps.load_session(); })};

  std::shared_ptr<const shell::Context> context;
  switch (base::run_thread_with_stack(kContextStack, [&] { context = deps.build_context(); })) {
    case base::ThreadRun::Ok:
      break;
    case base::ThreadRun::NotStarted:
      try {
        base::panic("unable to create thread with 8MiB stack");
      } catch (const base::Panic&) {
        return 101;
      }
    case base::ThreadRun::Panicked:
      std::fprintf(stderr, "the generated application context panicked during creation\n");
      return 101;
  }

  // A panic while the shell is built (a data directory that cannot be
  // resolved, say) has already been reported by the hook.
  base::Result<std::unique_ptr<shell::Shell>> built = base::err("");
  try {
    built = deps.make_shell(std::move(context));
  } catch (const base::Panic&) {
    return 101;
  } catch (...) {
    base::report_escaped(std::current_exception());
    return 101;
  }
  if (!built) {
    report_startup_failure("application build failed: " + built.error(), deps.folders, deps.message_box);
    return 1;
  }
  // The shell is its own builder: plug-ins and hooks are registered on it before the loop runs.
  shell::Shell& shell = **built;
  for (const char* plugin : {"deep-link", "global-shortcut", "opener", "notification", "single-instance"}) {
    shell.register_plugin(plugin);
  }
  shell.set_setup([&deps, &shell] { return deps.setup(shell); });
  shell.set_invoke_handler(
      [&deps, &shell](shell::InvokeRequest req, shell::Reply reply) { deps.invoke(shell, std::move(req), std::move(reply)); });

  (void)session_read.task.join();
  try {
    int code = shell.run([&deps](shell::RunEvent e) {
      on_run_event(deps.managed, e);
      if (e == shell::RunEvent::Exit && deps.after_exit) deps.after_exit();
    });
    LOG_INFO(kTarget, "app: event loop ended with exit code {}", code);
    // Page calls and other detached work hold the shell: it goes only once they have.
    if (!deps.managed.shell_work().close(kShellWorkExitLimit)) {
      LOG_WARN(kTarget, "app: a page call still runs at exit; the shell is kept until the program ends");
      (void)built->release();
    }
    return code;
  } catch (const base::Panic&) {
    return 101;
  } catch (...) {
    base::report_escaped(std::current_exception());
    return 101;
  }
}

}  // namespace nelvo::lib
