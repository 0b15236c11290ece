#pragma once
// What the desktop shows: the monitors, the top-level windows (topmost first,
// their titles and owning programs, bringing one to the front), the pointer,
// captures of a monitor or a window, and the marks that keep the program's
// own windows out of its captures.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace nelvo::sys {

using WindowId = uint32_t;

struct WindowRect {
  int x = 0;  // root coordinates
  int y = 0;
  int width = 0;
  int height = 0;
  bool operator==(const WindowRect&) const = default;
};

struct WindowInfo {
  WindowId id = 0;
  bool visible = false;            // mapped and viewable
  std::optional<WindowRect> rect;  // the window's own area, absent when it could not be read
  // Not a normal or dialog window, kept off the taskbar, or override-redirect.
  bool tool_window = false;
  std::optional<int> pid;  // of the owning process, when the window says
  // With the window manager's frame around it; absent when unreadable.
  std::optional<WindowRect> frame;
};

// One monitor as the X server lists it (RandR 1.5).
struct MonitorInfo {
  uint64_t handle = 0;  // the monitor's name atom: stable while the monitor exists
  std::string name;     // "DP-1", "screen": what the shell's monitor list calls it too
  int x = 0;
  int y = 0;
  uint32_t width = 0;  // the current mode
  uint32_t height = 0;
  bool primary = false;
  bool operator==(const MonitorInfo&) const = default;
};

// A top-level window of this process, shown or hidden.
struct OwnWindow {
  WindowId id = 0;
  bool visible = false;
  // The toolkit's never-shown group leader (it stands for the whole program
  // towards the window manager and is no window of the user's).
  bool client_leader = false;
};

// The mark value that asks the program's own captures to leave a window out.
inline constexpr uint32_t kExcludeFromCapture = 0x11;

enum class CaptureKind { Display, Window };

// One grabbed image as the X server delivered it.
struct RawFrame {
  const uint8_t* data = nullptr;
  size_t size = 0;     // bytes readable at data
  uint64_t pitch = 0;  // bytes from one row to the next
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t depth = 0;  // the drawable's depth (24, 32, 16, ...)
  // Four bytes a pixel in the order B, G, R, A (alpha may be unset).
  bool bgra = false;
};

// Where a running capture hands its frames, on the capture's own thread.
class CaptureSink {
 public:
  virtual ~CaptureSink() = default;
  // An error ends the capture; stop() reports it.
  virtual base::Result<void> on_frame(const RawFrame& frame) = 0;
  // The window closed or the monitor went away: the error stop() reports.
  virtual std::string on_item_closed() = 0;
};

// A running capture: a thread of its own that grabs at most `fps` frames a
// second, the first at once.
class ScreenCapture {
 public:
  virtual ~ScreenCapture() = default;
  // Halts and joins the capture thread; the error the capture ended with, if
  // any. A second call reports nothing.
  virtual base::Result<void> stop() = 0;
  // The capture thread has ended (stopped, closed item, sink error).
  virtual bool finished() const = 0;
};

struct CursorPosition {
  int x = 0;
  int y = 0;
  bool operator==(const CursorPosition&) const = default;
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
  // Starts following which window is active, so that the user's place is
  // known when one of this process's windows takes the focus. Harmless to
  // repeat; it follows the display of $DISPLAY at the call.
  virtual void follow_active_window() = 0;
  // The window of another program that was active last since following
  // began (it may have closed since), or nothing.
  virtual std::optional<WindowId> last_active_foreign() = 0;

  // The monitors in the server's order.
  virtual base::Result<std::vector<MonitorInfo>> monitors() = 0;
  // The product name the monitor's EDID carries (may be empty).
  virtual base::Result<std::string> monitor_friendly_name(uint64_t handle) = 0;
  virtual base::Result<CursorPosition> cursor_position() = 0;

  // Starts capturing a monitor (handle from monitors()) or a window; returns
  // once the capture runs, or its error.
  virtual base::Result<std::unique_ptr<ScreenCapture>> start_capture(CaptureKind kind, uint64_t handle, uint32_t fps,
                                                                     std::shared_ptr<CaptureSink> sink) = 0;

  // Every top-level window of this process, hidden ones included.
  virtual base::Result<std::vector<OwnWindow>> own_windows() = 0;
  // Sets and reads the window's capture mark (0 when unset).
  virtual base::Result<void> set_capture_mark(WindowId window, uint32_t value) = 0;
  virtual base::Result<uint32_t> capture_mark(WindowId window) = 0;
};

// X11 through XCB on $DISPLAY: the window manager's stacking list, or the
// root's children when no window manager runs.
Screen& system_screen();

}  // namespace nelvo::sys
