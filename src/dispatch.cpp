#include "dispatch.hpp"

#include "base/log.hpp"
#include "chrome.hpp"
#include "mouse_bindings.hpp"
#include "privacy.hpp"
#include "state.hpp"
#include "windows/pool.hpp"
#include "windows/reveal.hpp"

namespace nelvo::dispatch {
namespace {

constexpr const char* kTarget = "nelvo_lib::dispatch";
using hotkey::HotkeyAction;

void clear(hotkey::HotkeyDispatcher::PressSlot& slot) {
  std::lock_guard lock(slot.mutex);
  slot.pressed.reset();
}

void nudge(state::AppState& s, windows::ScreenEdge direction) {
  if (windows::Pool* pool = windows::pool_of(s.window_host)) windows::movement::nudge_bar(*pool, direction);
}

void snap(state::AppState& s, windows::ScreenEdge edge) {
  if (windows::Pool* pool = windows::pool_of(s.window_host)) windows::movement::snap_bar_to_edge(*pool, edge);
}

void recover_interaction(shell::Shell& shell, state::AppState& s) {
  if (s.desktop_privacy) {
    if (auto r = s.desktop_privacy->set_click_through(false); !r) {
      LOG_WARN(kTarget, "mouse interaction recovery: {}", r.error());
    }
  }
  windows::reveal::reveal_bar(shell, s.window_host);
}

void toggle_click_through(shell::Shell& shell, state::AppState& s) {
  auto toggled = privacy::toggle_click_through(s);
  if (toggled) return;
  LOG_WARN(kTarget, "mouse passthrough shortcut: {}", toggled.error());
  (void)shell.emit_to("bar", "desktop:privacy-error", shell::Json{{"message", toggled.error()}});
}

}  // namespace

std::string_view written_action(HotkeyAction action) {
  switch (action) {
    case HotkeyAction::WrittenCapture: return "capture";
    case HotkeyAction::WrittenRegion: return "region";
    case HotkeyAction::WrittenGenerate: return "generate";
    case HotkeyAction::WrittenRegenerate: return "regenerate";
    case HotkeyAction::WrittenReset: return "reset";
    case HotkeyAction::WrittenModel: return "model";
    case HotkeyAction::WrittenLanguage: return "language";
    case HotkeyAction::WorkspaceScrollUp: return "scroll-up";
    case HotkeyAction::WorkspaceScrollDown: return "scroll-down";
    case HotkeyAction::WorkspaceZoomOut: return "zoom-out";
    case HotkeyAction::WorkspaceZoomReset: return "zoom-reset";
    case HotkeyAction::WorkspaceZoomIn: return "zoom-in";
    case HotkeyAction::ListenMicrophone: return "listen-mic";
    default: return {};
  }
}

bool second_press(hotkey::HotkeyDispatcher::PressSlot& slot, hotkey::HotkeyDispatcher::Clock::time_point now) {
  std::lock_guard lock(slot.mutex);
  auto first = std::exchange(slot.pressed, std::nullopt);
  if (first && now >= *first && now - *first <= kDoublePressWindow) return true;
  slot.pressed = now;
  return false;
}

void run_hotkey_action(shell::Shell& shell, const std::shared_ptr<state::AppState>& sp,
                       hotkey::HotkeyDispatcher& dispatcher, HotkeyAction action) {
  state::AppState& s = *sp;
  // Any other action between two presses cancels the first; the two double
  // presses cancel each other.
  if (action != HotkeyAction::ConfirmQuit) clear(dispatcher.confirm_quit);
  if (action != HotkeyAction::WrittenReset) clear(dispatcher.written_reset);
  switch (action) {
    case HotkeyAction::BringToFront:
      windows::reveal::reveal_bar(shell, s.window_host);
      return;
    case HotkeyAction::StartListen:
      (void)shell.emit_to("bar", "bar:start-listen", nullptr);
      return;
    case HotkeyAction::RecoverInteraction:
      recover_interaction(shell, s);
      return;
    case HotkeyAction::ToggleClickThrough:
      toggle_click_through(shell, s);
      return;
    case HotkeyAction::MoveUp:
      nudge(s, windows::ScreenEdge::Top);
      return;
    case HotkeyAction::MoveDown:
      nudge(s, windows::ScreenEdge::Bottom);
      return;
    case HotkeyAction::MoveLeft:
      nudge(s, windows::ScreenEdge::Left);
      return;
    case HotkeyAction::MoveRight:
      nudge(s, windows::ScreenEdge::Right);
      return;
    case HotkeyAction::ConfirmQuit:
      if (second_press(dispatcher.confirm_quit, dispatcher.now())) shell.exit(0);
      return;
    case HotkeyAction::IncreaseTransparency:
      privacy::step_transparency(shell, sp, true);
      return;
    case HotkeyAction::DecreaseTransparency:
      privacy::step_transparency(shell, sp, false);
      return;
    case HotkeyAction::WrittenReset:
      if (second_press(dispatcher.written_reset, dispatcher.now())) {
        mouse_bindings::emit_written_action(shell, s, "reset");
      }
      return;
    case HotkeyAction::WorkspaceVisibility:
      windows::toggle_workspace_visibility(shell, s.window_host);
      return;
    default:
      mouse_bindings::emit_written_action(shell, s, written_action(action));
      return;
  }
}

std::shared_ptr<hotkey::HotkeyDispatcher> make_hotkey_dispatcher(shell::Shell& shell,
                                                                 std::shared_ptr<state::AppState> s) {
  return std::make_shared<hotkey::HotkeyDispatcher>(
      [&shell, s](hotkey::HotkeyDispatcher& d, HotkeyAction action) { run_hotkey_action(shell, s, d, action); });
}

void handle_menu_event(shell::Shell& shell, const std::shared_ptr<state::AppState>& sp, std::string_view id) {
  state::AppState& s = *sp;
  for (const auto& p : chrome::kPositionItems) {
    if (id == p.id) {
      snap(s, p.edge);
      return;
    }
  }
  if (id == "menu.ask") {
    windows::toggle_workspace_visibility(shell, s.window_host);
  } else if (id == "menu.capture") {
    mouse_bindings::emit_written_action(shell, s, "capture");
  } else if (id == "menu.region") {
    mouse_bindings::emit_written_action(shell, s, "region");
  } else if (id == "menu.listen") {
    mouse_bindings::emit_written_action(shell, s, "listen-mic");
  } else if (id == "menu.pos.center") {
    if (windows::Pool* pool = windows::pool_of(s.window_host)) {
      std::lock_guard lock(pool->mutex());
      windows::movement::recenter_bar(*pool);
    }
    chrome::refresh_tray_menu(shell, s);
  } else if (id == "menu.lock") {
    bool locked = s.read_config([](const config::Config& c) { return c.window.bar_locked; });
    chrome::persist_bar_locked(shell, s, !locked);
  } else if (id == "menu.settings") {
    windows::pool::show_prefs(shell, s.window_host, "settings", std::nullopt);
  } else if (id == "menu.quit") {
    shell.exit(0);
  } else if (id == "menu.history") {
    (void)shell.emit_to("bar", "bar:show-history", nullptr);
  } else if (id == "menu.support") {
    if (auto opened = shell.open_url("mailto:" + std::string(kSupportAddress)); !opened) {
      LOG_WARN(kTarget, "open support mailto failed: {}", opened.error());
    }
  }
}

}  // namespace nelvo::dispatch
