#pragma once
// Key presses from a separate X client (XTest), as a user's keyboard makes them.
#include <string>
#include <vector>

namespace nelvo::testing {

// Presses the keys in order (X keysym names: "Control_L", "F9") and releases
// them in reverse; false when the display cannot be opened.
bool press_keys(const std::vector<std::string>& keysyms);

}  // namespace nelvo::testing
