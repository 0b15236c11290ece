#pragma once
// Entries of the screen capture, picker and written-mode commands.
#include "lib/commands.hpp"

namespace nelvo::lib {

// capture_pick_and_start runs capture_pick_begin's entry.
#define NELVO_CAPTURE_ENTRIES(X) \
  X(capture_pick_begin)          \
  X(capture_pick_cancel)         \
  X(capture_pick_list)           \
  X(capture_pick_select)         \
  X(capture_start)               \
  X(capture_status)              \
  X(capture_stop)                \
  X(capture_toggle)              \
  X(written_capture_fullscreen)  \
  X(written_region_begin)        \
  X(written_region_cancel)       \
  X(written_region_current)      \
  X(written_region_finish)

#define NELVO_DECLARE_CAPTURE_ENTRY(name) base::Result<Json> invoke_##name(CommandContext& ctx);
NELVO_CAPTURE_ENTRIES(NELVO_DECLARE_CAPTURE_ENTRY)
#undef NELVO_DECLARE_CAPTURE_ENTRY

}  // namespace nelvo::lib
