#pragma once
// One entry per built command: decodes the arguments in table order and runs
// the command's body.
#include "lib/commands.hpp"

namespace nelvo::lib {

#define NELVO_ENTRIES(X) \
  X(log_js)              \
  X(surface_material)    \
  X(alert_show)          \
  X(ask_send)

#define NELVO_DECLARE_ENTRY(name) base::Result<Json> invoke_##name(CommandContext& ctx);
NELVO_ENTRIES(NELVO_DECLARE_ENTRY)
#undef NELVO_DECLARE_ENTRY

}  // namespace nelvo::lib
