#pragma once
// The window of a region selection: the page that shows the frozen picture
// of one display, standing exactly over that display, and the selection's slot.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "shell/shell.hpp"
#include "windows/host.hpp"

namespace nelvo::windows::region {

// The display capture of the open region selection.
struct PendingRegionCapture {
  uint64_t id = 0;
  std::string jpeg;
  uint32_t width = 0;
  uint32_t height = 0;
};

struct WrittenCaptureState {
  std::mutex mutex;  // guards pending; held only for short sections
  std::optional<PendingRegionCapture> pending;
  // Ids of selections and full-screen captures: 1, 2, 3, ... never reused.
  std::atomic<uint64_t> next_id{0};
  // The open selection's id; 0 for none.
  std::atomic<uint64_t> current{0};
  // Held while one written-mode display capture runs; only ever tried.
  std::mutex capture_lock;
};

// Ends the selection `id` (any selection without one) and hides the region window.
void cancel_region_session(shell::Shell& shell, std::shared_ptr<WrittenCaptureState> w, std::optional<uint64_t> id);
// On the main thread: hides the region window unless a new selection began.
void hide_region_window(shell::Shell& shell, const WrittenCaptureState& w);

// On the main thread, while selection `id` is still the open one: the
// "region" window (built on first use) over the whole display, on top,
// taking clicks, shown and focused, then "written:region-open". Waits for
// that step's answer.
base::Result<void> open_region_window(shell::Shell& shell, std::shared_ptr<Host> host,
                                      const shell::Monitor& display, uint64_t id);

}  // namespace nelvo::windows::region
