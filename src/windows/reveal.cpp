#include "windows/reveal.hpp"

#include "base/log.hpp"
#include "commands/written.hpp"
#include "platform/session.hpp"
#include "state.hpp"
#include "windows/pool.hpp"

namespace nelvo::windows {
namespace {

constexpr const char* kTarget = "nelvo_lib::windows";
constexpr const char* kRevealTarget = "nelvo_lib::windows::reveal";

bool signed_in(state::AppState& s) { return s.account_ready.load() && !platform::current_session().token.empty(); }

void log_failure(const base::Result<void>& r) {
  if (!r) LOG_WARN(kRevealTarget, "window restore/focus failed: {}", r.error());
}

// Restore, show and focus; the checks follow.
base::Result<void> bring_up(shell::Window& window) {
  auto minimized = window.read_minimized();
  if (!minimized) return base::err("Could not read the window state.");
  if (*minimized && !window.restore()) return base::err("Could not restore the minimized window.");
  if (!window.show()) return base::err("Could not show the window.");
  if (!window.focus()) return base::err("Could not focus the window.");
  return {};
}

// Shown is not on screen: a window manager may never map the window.
base::Result<void> check_revealed(shell::Window& window) {
  auto visible = window.read_mapped();
  if (!visible) return base::err("Could not verify the window visibility.");
  if (*visible) {
    auto still = window.read_minimized();
    if (!still) return base::err("Could not verify the window state.");
    if (!*still) return {};
  }
  return base::err("The window is still hidden or minimized.");
}

}  // namespace

namespace reveal {

base::Result<void> reveal_window(shell::Window& window) {
  if (auto up = bring_up(window); !up) return up;
  return check_revealed(window);
}

void reveal_logged(shell::Shell& shell, state::AppState& s, std::shared_ptr<shell::Window> window) {
  if (!window) return;
  if (!shell.on_main_thread()) {
    log_failure(reveal_window(*window));
    return;
  }
  auto up = bring_up(*window);
  if (!up) {
    log_failure(up);
    return;
  }
  // The window system confirms a restore or a map later; the main thread
  // does not wait for it, a worker of the pool checks.
  auto check = [window] { log_failure(check_revealed(*window)); };
  if (Pool* pool = pool_of(s)) {
    pool->run_delayed(check);
  } else {
    check();
  }
}

void reveal_bar(shell::Shell& shell, state::AppState& s) {
  auto bar = shell.window("bar");
  if (!bar) return;
  auto visible = bar->read_visible();
  if (!visible || !*visible) return;
  reveal_logged(shell, s, bar);
}

void reopen(shell::Shell& shell, state::AppState& s) {
  if (auto prefs = shell.window("prefs"); prefs && prefs->read_visible().value_or(false)) {
    reveal_logged(shell, s, prefs);
    return;
  }
  if (!s.read_config([](const config::Config& c) { return c.app.onboarding_done; })) {
    s.services.windows.show_prefs("onboarding", std::nullopt);
    return;
  }
  if (signed_in(s)) {
    if (auto bar = shell.window("bar")) {
      s.workspace_hidden.store(false);
      reveal_logged(shell, s, bar);
    }
    return;
  }
  s.services.windows.show_prefs("onboarding", std::nullopt);
}

}  // namespace reveal

void toggle_workspace_visibility(shell::Shell& shell, state::AppState& s) {
  if (s.read_gate() != state::Gate::Main) return;
  auto bar = shell.window("bar");
  if (!bar) return;
  bool was_hidden = s.workspace_hidden.load();
  while (!s.workspace_hidden.compare_exchange_weak(was_hidden, !was_hidden)) {
  }
  if (was_hidden) {
    if (auto shown = bar->show(); !shown) {
      s.workspace_hidden.store(was_hidden);
      LOG_WARN(kTarget, "toggle workspace visibility failed: {}", shown.error());
      return;
    }
    s.services.windows.spawn_privacy_refresh();
    return;
  }
  if (auto hidden = bar->hide(); !hidden) {
    s.workspace_hidden.store(was_hidden);
    LOG_WARN(kTarget, "toggle workspace visibility failed: {}", hidden.error());
    return;
  }
  // A region selection ends with the workspace; the companions go too.
  commands::written::cancel_region_session(shell, s, std::nullopt);
  for (const char* label : {"alert", "palette"}) {
    if (auto w = shell.window(label)) (void)w->hide();
  }
}

}  // namespace nelvo::windows
