#include "commands/desktop_privacy.hpp"

#include <algorithm>

#include "base/runtime.hpp"
#include "commands/config.hpp"
#include "config/load.hpp"
#include "config/publish.hpp"
#include "state.hpp"

namespace nelvo::commands::desktop_privacy {

using privacy::PrivacyStatus;

base::Result<PrivacyStatus> status(state::AppState& s) {
  if (!s.desktop_privacy) return base::err(privacy::kBarUnavailable);
  return s.desktop_privacy->status();
}

base::Result<PrivacyStatus> toggle_mouse(shell::Shell& shell, state::AppState& s) {
  auto [tx, rx] = base::channel<base::Result<PrivacyStatus>>(1);
  auto posted = shell.run_on_main([tx = std::move(tx), &s]() mutable {
    auto toggled = privacy::toggle_click_through(s);
    if (!toggled) {
      (void)tx.try_send(std::unexpected(toggled.error()));
      return;
    }
    (void)tx.try_send(status(s));
  });
  if (!posted) return base::err("无法调度鼠标穿透设置，请重试");
  auto answer = rx.recv();
  if (!answer) return base::err("鼠标穿透设置未完成，请重试");
  return *answer;
}

base::Result<PrivacyStatus> set(shell::Shell& shell, state::AppState& s, bool capture_protection, bool click_through) {
  if (click_through) {
    if (s.read_gate() != state::Gate::Main) return base::err("Complete setup before enabling mouse passthrough.");
    bool recoverable = s.registered_hotkeys.read([](const auto& registered) {
      return registered && std::ranges::any_of(*registered, [](const hotkey::RegisteredHotkey& entry) {
               return entry.action == hotkey::HotkeyAction::RecoverInteraction;
             });
    });
    if (!recoverable) {
      return base::err(
          "The recovery shortcut is unavailable. Rebind hotkeys or close the conflicting application before enabling "
          "mouse passthrough.");
    }
  }
  auto applied = commands::config::apply_capture_protection(s, capture_protection, click_through);
  if (!applied) return applied;

  std::unique_lock lock(s.config->mutex);
  nelvo::config::Config copy = s.config->record;
  copy.window.capture_protection = capture_protection;
  auto saved = s.config_publisher->save(copy, nelvo::config::config_path(s.account_dir));
  if (!saved) {
    return base::err("Desktop privacy changed, but the preference could not be saved. Retry before restarting.");
  }
  s.config->record = std::move(copy);
  lock.unlock();
  s.config_publisher->announce(*saved);
  (void)shell.emit("desktop:privacy-changed", privacy::to_json(*applied));
  return applied;
}

}  // namespace nelvo::commands::desktop_privacy
