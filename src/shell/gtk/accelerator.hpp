#pragma once
// The accelerator syntax the pages use ("CmdOrCtrl+Shift+Space") read into
// modifiers and an X keysym name, so the GTK shell can grab it.
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace nelvo::shell::gtk {

enum Modifier : unsigned { kCtrl = 1, kShift = 2, kAlt = 4, kSuper = 8 };

struct Accelerator {
  unsigned modifiers = 0;
  std::string keysym;  // X keysym name: "space", "a", "F5", "slash"
  bool operator==(const Accelerator&) const = default;
};

base::Result<Accelerator> parse_accelerator(std::string_view text);

}  // namespace nelvo::shell::gtk
