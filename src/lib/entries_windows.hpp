#pragma once
// Entries of the window, alert, tray, desktop-privacy and side-button commands.
#include "lib/commands.hpp"

namespace nelvo::lib {

#define NELVO_WINDOW_ENTRIES(X)   \
  X(alert_current)                \
  X(alert_dismiss)                \
  X(bar_context_menu)             \
  X(desktop_privacy_set)          \
  X(desktop_privacy_status)       \
  X(desktop_privacy_toggle_mouse) \
  X(mouse_bindings_cancel_record) \
  X(mouse_bindings_record)        \
  X(mouse_bindings_status)        \
  X(mouse_bindings_test)          \
  X(prefs_mode)                   \
  X(window_adjust_height)         \
  X(window_bar_edge)              \
  X(window_focus_bar)             \
  X(window_hide_prefs)            \
  X(window_recenter)              \
  X(window_return_to_workspace)   \
  X(window_set_bar_expanded)      \
  X(window_set_chat_open)         \
  X(window_show_onboarding)       \
  X(window_show_settings)         \
  X(window_snap_edge)             \
  X(window_toggle_all)            \
  X(window_toggle_lock)           \
  X(window_toggle_visibility)

#define NELVO_DECLARE_WINDOW_ENTRY(name) base::Result<Json> invoke_##name(CommandContext& ctx);
NELVO_WINDOW_ENTRIES(NELVO_DECLARE_WINDOW_ENTRY)
#undef NELVO_DECLARE_WINDOW_ENTRY

}  // namespace nelvo::lib
