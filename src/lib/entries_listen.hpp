#pragma once
// Entries of the listen commands.
#include "lib/commands.hpp"

namespace nelvo::lib {

#define NELVO_LISTEN_ENTRIES(X) \
  X(listen_status)              \
  X(listen_start)               \
  X(listen_stop)                \
  X(listen_reset)               \
  X(listen_pause)               \
  X(listen_resume)              \
  X(listen_microphone_stop)

#define NELVO_DECLARE_LISTEN_ENTRY(name) base::Result<Json> invoke_##name(CommandContext& ctx);
NELVO_LISTEN_ENTRIES(NELVO_DECLARE_LISTEN_ENTRY)
#undef NELVO_DECLARE_LISTEN_ENTRY

}  // namespace nelvo::lib
