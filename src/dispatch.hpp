#pragma once
// What a global shortcut or a menu click does: the hotkey actions with their
// double presses, and the menu items of the tray and the bar's context menu.
#include <memory>
#include <string>
#include <string_view>

#include "hotkey.hpp"
#include "shell/shell.hpp"

namespace nelvo::state {
struct AppState;
}

namespace nelvo::dispatch {

// Where "menu.support" writes to.
inline constexpr std::string_view kSupportAddress = "support@orlendo.app";
inline constexpr auto kDoublePressWindow = std::chrono::seconds(2);

// The written-mode value of an action that sends one ("zoom-in"), else empty.
std::string_view written_action(hotkey::HotkeyAction action);

// A second press within 2 s (inclusive) of the slot's first: true, the slot
// emptied. Otherwise this press becomes the first.
bool second_press(hotkey::HotkeyDispatcher::PressSlot& slot, hotkey::HotkeyDispatcher::Clock::time_point now);

// Every press of a registered shortcut.
void run_hotkey_action(shell::Shell& shell, const std::shared_ptr<state::AppState>& s,
                       hotkey::HotkeyDispatcher& dispatcher, hotkey::HotkeyAction action);
// A dispatcher for one registration: empty slots, this application.
std::shared_ptr<hotkey::HotkeyDispatcher> make_hotkey_dispatcher(shell::Shell& shell,
                                                                 std::shared_ptr<state::AppState> s);

// Every menu click; an identifier not in the table does nothing.
void handle_menu_event(shell::Shell& shell, const std::shared_ptr<state::AppState>& s, std::string_view id);

}  // namespace nelvo::dispatch
