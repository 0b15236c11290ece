#pragma once
// Entries of the tool and MCP server commands.
#include "lib/commands.hpp"

namespace nelvo::lib {

#define NELVO_TOOL_ENTRIES(X) \
  X(tools_status)             \
  X(tool_set_disabled)        \
  X(tool_set_grant)           \
  X(mcp_status)               \
  X(mcp_reload)

#define NELVO_DECLARE_TOOL_ENTRY(name) base::Result<Json> invoke_##name(CommandContext& ctx);
NELVO_TOOL_ENTRIES(NELVO_DECLARE_TOOL_ENTRY)
#undef NELVO_DECLARE_TOOL_ENTRY

}  // namespace nelvo::lib
