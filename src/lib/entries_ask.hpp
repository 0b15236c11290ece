#pragma once
// Entries of the ask and memory commands (ask_send and ask_retry live with the
// dispatcher's own entries).
#include "lib/commands.hpp"

namespace nelvo::lib {

#define NELVO_ASK_ENTRIES(X) \
  X(ask_close)               \
  X(ask_runs)                \
  X(ask_send_screen_only)    \
  X(ask_stop)                \
  X(ask_tool_respond)        \
  X(memory_delete)           \
  X(memory_history)          \
  X(memory_list)             \
  X(memory_update)

#define NELVO_DECLARE_ASK_ENTRY(name) base::Result<Json> invoke_##name(CommandContext& ctx);
NELVO_ASK_ENTRIES(NELVO_DECLARE_ASK_ENTRY)
#undef NELVO_DECLARE_ASK_ENTRY

}  // namespace nelvo::lib
