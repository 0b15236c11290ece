#pragma once
// A separate X client for real-window tests: key presses as a keyboard makes
// them (XTest), and what the X server knows of a window.
#include <optional>
#include <string>
#include <vector>

namespace nelvo::testing {

// Presses the keys in order (X keysym names: "Control_L", "F9") and releases
// them in reverse; false when the display cannot be opened.
bool press_keys(const std::vector<std::string>& keysyms);

struct XWindowFacts {
  int depth = 0;             // 32 for a window with an alpha channel
  int input_rectangles = 0;  // 0 when clicks fall through
};

// The top-level window whose name is `title`, or nothing.
std::optional<XWindowFacts> window_facts(const std::string& title);

}  // namespace nelvo::testing
