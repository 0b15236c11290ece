#pragma once
// A separate X client for real-window tests: keyboard and mouse input as a
// user makes it (XTest), the clipboard as another program reads it, and what
// the X server knows of a window.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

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

}  // namespace nelvo::testing
