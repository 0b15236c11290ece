#pragma once
// The X server's monitors as RandR 1.5 lists them (name, geometry, primary),
// shared by the shell's monitor list and screen capture.
#include <string>
#include <vector>

#include "base/result.hpp"

struct _XDisplay;  // Xlib's Display, without its macros

namespace nelvo::sys::linux_impl {

struct RandrMonitor {
  std::string name;  // the monitor's name atom ("screen", "DP-1")
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool primary = false;
  bool operator==(const RandrMonitor&) const = default;
};

// The active monitors in the server's order; an error when the server has no
// RandR 1.5 or the query fails.
base::Result<std::vector<RandrMonitor>> randr_monitors(_XDisplay* display);

}  // namespace nelvo::sys::linux_impl
