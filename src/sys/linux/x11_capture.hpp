#pragma once
// Captures of a monitor or a window on X11, each on a thread with its own
// connection: MIT-SHM GetImage of the monitor's rectangle of the root (plain
// GetImage where shared memory is not to be had), or the Composite pixmap of
// the window's frame, so covered parts come whole.
#include <xcb/xcb.h>

#include <memory>
#include <mutex>
#include <set>

#include "sys/screen.hpp"

namespace nelvo::sys::linux_impl {

// The windows this process marked for exclusion; display captures paint
// their visible parts black.
struct MarkedWindows {
  std::mutex m;
  std::set<WindowId> ids;
};

base::Result<std::unique_ptr<ScreenCapture>> start_x11_capture(CaptureKind kind, uint64_t handle, uint32_t fps,
                                                               std::shared_ptr<CaptureSink> sink,
                                                               std::shared_ptr<MarkedWindows> marked);

// The child of the root that holds `window` (its window-manager frame, or
// the window itself when unmanaged); nothing when the window is gone.
std::optional<xcb_window_t> top_level_of(xcb_connection_t* c, xcb_window_t root, xcb_window_t window);

}  // namespace nelvo::sys::linux_impl
