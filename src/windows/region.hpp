#pragma once
// The window of a region selection: the page that shows the frozen picture
// of one display, standing exactly over that display.
#include <cstdint>
#include <memory>

#include "base/result.hpp"
#include "shell/shell.hpp"

namespace nelvo::state {
struct AppState;
}

namespace nelvo::windows::region {

// On the main thread, while selection `id` is still the open one: the
// "region" window (built on first use) over the whole display, on top,
// taking clicks, shown and focused, then "written:region-open". Waits for
// that step's answer.
base::Result<void> open_region_window(shell::Shell& shell, std::shared_ptr<state::AppState> s,
                                      const shell::Monitor& display, uint64_t id);

}  // namespace nelvo::windows::region
