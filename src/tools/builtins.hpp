#pragma once
// The eight built-in desktop tools: their declarations and what each does.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "llm/mod.hpp"
#include "shell/shell.hpp"
#include "sys/app_launcher.hpp"
#include "sys/clipboard.hpp"
#include "sys/key_input.hpp"
#include "sys/screen.hpp"
#include "tools/outcome.hpp"

namespace nelvo::tools::builtins {

// The services the tools use; a tool whose service is absent fails with a text.
struct Desktop {
  shell::Shell* shell = nullptr;  // notifications and the link opener
  sys::Clipboard* clipboard = nullptr;
  sys::KeyInput* keys = nullptr;
  sys::Screen* screen = nullptr;
  sys::AppLauncher* apps = nullptr;
  // A JPEG of the screen at most 1600 pixels wide, or nothing.
  std::function<std::optional<std::string>()> screen_frame;
  // Windows of this process are never another program's.
  int own_pid = 0;
};

// This desktop's services, with no screen frames yet; from now on the screen
// follows which window is active.
Desktop system_desktop(shell::Shell& shell);

// clipboard_read, clipboard_write, open_url, open_app, notify, insert_text,
// window_list, screen_capture.
const std::vector<llm::ToolDef>& descriptors();
bool is_builtin(std::string_view name);

// Runs one built-in tool; it may block (the registry bounds the wait). Typing
// stops when the token is cancelled.
ToolOutcome run(const Desktop& desktop, std::string_view name, const llm::json& arguments,
                const base::CancellationToken& token = base::never_cancelled());

// The window enumeration the window list and the capture picker share:
// top-level windows, topmost first, that are visible, have a readable
// rectangle and are no tool windows.
base::Result<std::vector<sys::WindowInfo>> visible_windows(sys::Screen& screen);
base::Result<std::string> window_title(sys::Screen& screen, sys::WindowId window);
std::optional<std::string> window_process_name(sys::Screen& screen, sys::WindowId window);

// Why `url` may not be opened, or nothing: only http and https links are.
std::optional<std::string> refuse_url(std::string_view url);

}  // namespace nelvo::tools::builtins
