#pragma once
// A separate X client for real-window tests: keyboard and mouse input as a
// user or the hardware makes it (XTest), the clipboard as another program
// reads it, windows of its own (a dock, a window to click on), and what the X
// server and the window manager know of a window.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sys/process.hpp"

namespace nelvo::testing {

// Presses the keys in order (X keysym names: "Control_L", "F9") and releases
// them in reverse; false when the display cannot be opened.
bool press_keys(const std::vector<std::string>& keysyms);

// Types printable ASCII text key by key (Shift where the character needs it).
bool type_text(const std::string& text);

// A primary-button click at a screen point.
bool click(int x, int y, int button = 1);

// Presses at `from`, moves there in steps and releases at `to`.
bool drag(int from_x, int from_y, int to_x, int to_y);

// The pieces of a drag, for one that waits between its steps.
bool pointer_down(int x, int y);
bool pointer_move(int x, int y);
bool pointer_up();

// The CLIPBOARD selection as UTF-8 text, or nothing when no owner answers in time.
std::optional<std::string> read_clipboard(std::chrono::milliseconds timeout = std::chrono::seconds(5));

struct XWindowFacts {
  int depth = 0;             // 32 for a window with an alpha channel
  int input_rectangles = 0;  // 0 when clicks fall through
  int x = 0;                 // position on the screen
  int y = 0;
};

// The top-level window whose name is `title`, or nothing.
std::optional<XWindowFacts> window_facts(const std::string& title);

struct XRect {
  int x = 0, y = 0, width = 0, height = 0;
  bool operator==(const XRect&) const = default;
};

struct XSizeLimits {
  int min_width = 0, min_height = 0, max_width = 0, max_height = 0;
  bool operator==(const XSizeLimits&) const = default;
};

// An X server of the test's own (Xvfb, 1920 x 1080) with openbox and a dock
// that reserves the bottom 40 pixels, and a compositing manager (xcompmgr)
// when asked for; DISPLAY points at it while it lives.
enum class Compositor { None, Xcompmgr };

class XDesktop {
 public:
  explicit XDesktop(Compositor compositor = Compositor::None);
  ~XDesktop();
  XDesktop(const XDesktop&) = delete;
  XDesktop& operator=(const XDesktop&) = delete;
  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }
  const std::string& display() const { return display_; }
  // Ends the compositing manager, or starts xcompmgr again, and waits until
  // the screen says so; false when it does not.
  bool set_compositing(bool on);

 private:
  bool ok_ = false;
  std::string error_;
  std::string display_;
  std::optional<std::string> old_display_;
  std::optional<sys::Process> server_;
  std::optional<sys::Process> wm_;
  std::optional<sys::Process> compositor_;
  std::optional<sys::Process> start(const std::string& program, std::vector<std::string> args);
  unsigned long dock_ = 0;
  struct Connection;
  std::unique_ptr<Connection> conn_;
};

// The picture set_root_picture() lays on the root window, at a screen point:
// every pixel its own colour, none dark.
uint32_t root_picture_at(int x, int y);

// One connection to the display: reads of the program's windows by title,
// a window of its own to click on, and XTest input.
class XClient {
 public:
  XClient();
  ~XClient();
  XClient(const XClient&) = delete;
  XClient& operator=(const XClient&) = delete;
  bool ok() const;

  // The client window's rectangle in root coordinates; nothing when absent.
  std::optional<XRect> geometry(const std::string& title);
  bool viewable(const std::string& title);
  std::vector<std::string> net_wm_state(const std::string& title);
  std::optional<unsigned long> net_wm_desktop(const std::string& title);
  std::optional<XSizeLimits> normal_hints(const std::string& title);
  // The title of the window it stays above.
  std::optional<std::string> transient_for(const std::string& title);
  std::optional<int> input_rectangles(const std::string& title);
  // Whether the window has a bounding shape of its own (not its plain rectangle).
  std::optional<bool> bounding_shaped(const std::string& title);
  // Lays root_picture_at's picture on the root window as a desktop's
  // wallpaper (compositing managers read it too); it stays while this client lives.
  bool set_root_picture();
  // _NET_WORKAREA of the first desktop.
  std::optional<XRect> work_area();
  // Titles of the managed windows, bottom to top.
  std::vector<std::string> stacking();

  // Asks for another client's window to move (the test desktop's dock, out
  // of a picture's way) and waits until it has.
  bool move(const std::string& title, int x, int y);
  // Asks the window manager to minimize the window, as its button would.
  bool iconify(const std::string& title);
  // What the screen shows in `rect`, as the X server holds it (no compositor
  // can tidy it up), saved as a PNG; false when it cannot be read or written.
  bool save_screen(const XRect& rect, const std::string& png_path);
  // The window's own pixels with their alpha (premultiplied, as a window of
  // depth 32 holds them), saved as a PNG; false when it cannot be read.
  bool save_window(const std::string& title, const std::string& png_path);
  // Takes the window manager's place and never maps a window that asks to be
  // mapped, as a window manager may do; false when one already runs.
  bool hold_maps();

  // A plain, mapped window that records the buttons pressed on it.
  bool open_window(const std::string& title, XRect rect);
  // Buttons pressed on that window so far (events read without blocking).
  std::vector<int> pressed_buttons();
  void move_pointer(int x, int y);
  void click(int button);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Polls `check` every few milliseconds until it holds or `timeout` passes.
bool eventually(const std::function<bool()>& check, std::chrono::milliseconds timeout);

}  // namespace nelvo::testing
