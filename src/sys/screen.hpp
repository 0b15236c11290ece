#pragma once
// What the desktop shows. The windows part: the top-level windows, topmost
// first, their titles and owning programs, and bringing one to the front.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace nelvo::sys {

using WindowId = uint32_t;

struct WindowRect {
  int x = 0;  // root coordinates of the window's own area (without decorations)
  int y = 0;
  int width = 0;
  int height = 0;
  bool operator==(const WindowRect&) const = default;
};

struct WindowInfo {
  WindowId id = 0;
  bool visible = false;            // mapped and viewable
  std::optional<WindowRect> rect;  // absent when it could not be read
  // Not a normal or dialog window, kept off the taskbar, or override-redirect.
  bool tool_window = false;
  std::optional<int> pid;  // of the owning process, when the window says
};

class Screen {
 public:
  virtual ~Screen() = default;
  // Every top-level window, the topmost first.
  virtual base::Result<std::vector<WindowInfo>> windows() = 0;
  // The window's title; empty when it has none.
  virtual base::Result<std::string> window_title(WindowId window) = 0;
  // The file name of the owning program (at most 260 characters), or nothing.
  virtual std::optional<std::string> window_process_name(WindowId window) = 0;
  // Raises the window and gives it the keyboard focus; fails when it did not get it.
  virtual base::Result<void> activate_window(WindowId window) = 0;
};

// X11 through XCB on $DISPLAY: the window manager's stacking list, or the
// root's children when no window manager runs.
Screen& system_screen();

}  // namespace nelvo::sys
