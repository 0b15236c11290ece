// Entries of the tool and MCP server commands.
#include "lib/entries_tools.hpp"

#include "commands/tools.hpp"
#include "lib/entries.hpp"

namespace nelvo::lib {
namespace {

namespace ct = commands::tools;

base::Result<Json> null_or_error(const base::Result<void>& r) {
  if (!r) return std::unexpected(r.error());
  return nullptr;
}

}  // namespace

base::Result<Json> invoke_tools_status(CommandContext& ctx) {
  NELVO_TRY(s, ctx.state());
  return ct::tools_status(*s);
}

base::Result<Json> invoke_tool_set_disabled(CommandContext& ctx) {
  NELVO_TRY(name, ctx.args.string("name"));
  NELVO_TRY(disabled, ctx.args.boolean("disabled"));
  NELVO_TRY(s, ctx.state());
  return null_or_error(ct::tool_set_disabled(*s, name, disabled));
}

base::Result<Json> invoke_tool_set_grant(CommandContext& ctx) {
  NELVO_TRY(name, ctx.args.string("name"));
  NELVO_TRY(granted, ctx.args.boolean("granted"));
  NELVO_TRY(s, ctx.state());
  return null_or_error(ct::tool_set_grant(*s, name, granted));
}

base::Result<Json> invoke_mcp_status(CommandContext& ctx) {
  NELVO_TRY(s, ctx.state());
  return ct::mcp_status(*s);
}

base::Result<Json> invoke_mcp_reload(CommandContext& ctx) {
  NELVO_TRY(s, ctx.state());
  return ct::mcp_reload(*s);
}

}  // namespace nelvo::lib
