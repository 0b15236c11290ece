#include "windows/reveal.hpp"

#include "base/log.hpp"
#include "windows/pool.hpp"
#include "windows/region.hpp"

namespace nelvo::windows {
namespace {

constexpr const char* kTarget = "nelvo_lib::windows";
constexpr const char* kRevealTarget = "nelvo_lib::windows::reveal";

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

void reveal_logged(shell::Shell& shell, Host& host, std::shared_ptr<shell::Window> window) {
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
  if (Pool* pool = pool_of(host)) {
    pool->run_delayed(check);
  } else {
    check();
  }
}

void reveal_bar(shell::Shell& shell, Host& host) {
  auto bar = shell.window("bar");
  if (!bar) return;
  auto visible = bar->read_visible();
  if (!visible || !*visible) return;
  reveal_logged(shell, host, bar);
}

void reopen(shell::Shell& shell, Host& host) {
  if (auto prefs = shell.window("prefs"); prefs && prefs->read_visible().value_or(false)) {
    reveal_logged(shell, host, prefs);
    return;
  }
  if (!host.config().read([](const config::Config& c) { return c.app.onboarding_done; })) {
    host.service().show_prefs("onboarding", std::nullopt);
    return;
  }
  if (host.signed_in()) {
    if (auto bar = shell.window("bar")) {
      host.workspace_hidden().store(false);
      reveal_logged(shell, host, bar);
    }
    return;
  }
  host.service().show_prefs("onboarding", std::nullopt);
}

}  // namespace reveal

void toggle_workspace_visibility(shell::Shell& shell, Host& host) {
  if (!host.gate_main()) return;
  auto bar = shell.window("bar");
  if (!bar) return;
  std::atomic<bool>& hidden_flag = host.workspace_hidden();
  bool was_hidden = hidden_flag.load();
  while (!hidden_flag.compare_exchange_weak(was_hidden, !was_hidden)) {
  }
  if (was_hidden) {
    if (auto shown = bar->show(); !shown) {
      hidden_flag.store(was_hidden);
      LOG_WARN(kTarget, "toggle workspace visibility failed: {}", shown.error());
      return;
    }
    host.service().spawn_privacy_refresh();
    return;
  }
  if (auto hidden = bar->hide(); !hidden) {
    hidden_flag.store(was_hidden);
    LOG_WARN(kTarget, "toggle workspace visibility failed: {}", hidden.error());
    return;
  }
  // A region selection ends with the workspace; the companions go too.
  region::cancel_region_session(shell, host.written(), std::nullopt);
  for (const char* label : {"alert", "palette"}) {
    if (auto w = shell.window(label)) (void)w->hide();
  }
}

}  // namespace nelvo::windows
