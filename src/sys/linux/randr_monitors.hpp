#pragma once
// The X server's monitors as RandR 1.5 lists them (name, geometry, primary,
// outputs), shared by the shell's monitor list and the screen service, and
// the product name an output's EDID carries.
#include <xcb/xcb.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace nelvo::sys::linux_impl {

struct RandrMonitor {
  uint32_t atom = 0;  // the monitor's name atom
  std::string name;   // its text ("screen", "DP-1")
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool primary = false;
  std::vector<uint32_t> outputs;
  bool operator==(const RandrMonitor&) const = default;
};

// The active monitors in the server's order; an error when the server has no
// RandR 1.5 or the query fails.
base::Result<std::vector<RandrMonitor>> randr_monitors(xcb_connection_t* c, xcb_window_t root);

// The display product name (descriptor 0xFC) of an EDID block; nothing when
// the block is no EDID or names no product.
std::optional<std::string> edid_product_name(std::string_view edid);

// The product name of the monitor's first output that has one.
base::Result<std::string> monitor_product_name(xcb_connection_t* c, const RandrMonitor& monitor);

}  // namespace nelvo::sys::linux_impl
