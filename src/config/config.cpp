#include "config/config.hpp"

namespace nelvo::config {

std::vector<std::string> provider_catalogue() {
  return {"openai", "anthropic", "gemini", "openrouter", "ollama", "compatible",
          "claude-code", "codex", "opencode", "gemini-cli", "devin", "pi"};
}

HotkeyBindings default_hotkey_bindings() {
  return {
      {"bring_to_front", "CmdOrCtrl+Alt+Space"},
      {"toggle_capture", "CmdOrCtrl+Alt+R"},
      {"start_listen", "CmdOrCtrl+Alt+T"},
      {"show_history", "CmdOrCtrl+Alt+H"},
      {"toggle_lock", "CmdOrCtrl+Shift+K"},
      {"recover_interaction", "Ctrl+Alt+Shift+R"},
      {"toggle_click_through", "CmdOrCtrl+T"},
      {"move_up", "CmdOrCtrl+Up"},
      {"move_down", "CmdOrCtrl+Down"},
      {"move_left", "CmdOrCtrl+Left"},
      {"move_right", "CmdOrCtrl+Right"},
      {"confirm_quit", "CmdOrCtrl+Q"},
      {"increase_transparency", "CmdOrCtrl+["},
      {"decrease_transparency", "CmdOrCtrl+]"},
      {"written_capture", "CmdOrCtrl+H"},
      {"written_region", "CmdOrCtrl+Shift+H"},
      {"written_generate", "CmdOrCtrl+Enter"},
      {"written_regenerate", "CmdOrCtrl+Shift+Enter"},
      {"written_reset", "CmdOrCtrl+R"},
      {"written_model", "CmdOrCtrl+M"},
      {"written_language", "CmdOrCtrl+L"},
      {"workspace_visibility", "CmdOrCtrl+B"},
      {"workspace_scroll_up", "CmdOrCtrl+Shift+Up"},
      {"workspace_scroll_down", "CmdOrCtrl+Shift+Down"},
      {"workspace_zoom_out", "CmdOrCtrl+-"},
      {"workspace_zoom_reset", "CmdOrCtrl+0"},
      {"workspace_zoom_in", "CmdOrCtrl+="},
      {"listen_microphone", "CmdOrCtrl+Shift+L"},
  };
}

}  // namespace nelvo::config
