#pragma once
// The tool commands (status, switching built-ins off, grants, the MCP server
// status and reload) and what an ask run asks of the tools: the server sync
// before it, the offered tools, grants and calls.
#include <nlohmann/json.hpp>

#include <string>

#include "base/result.hpp"
#include "base/runtime.hpp"
#include "tools/outcome.hpp"
#include "tools/wire.hpp"

namespace nelvo::state {
struct AppState;
}

namespace nelvo::commands::tools {

using Json = nlohmann::ordered_json;

// Every tool, built-ins first: {name, description, parameters, enabled, granted}.
Json tools_status(state::AppState& s);
base::Result<void> tool_set_disabled(state::AppState& s, const std::string& name, bool disabled);
// Names the next load would drop are refused ("invalid tool name " + name).
base::Result<void> tool_set_grant(state::AppState& s, const std::string& name, bool granted);
// One row per configured server: {name, state, error, tools}.
Json mcp_status(state::AppState& s);
// Stops every server, starts the configured ones again, then the rows.
Json mcp_reload(state::AppState& s);

// ---- For an ask run ----

// Brings the servers in line with `mcp.servers`, PATH from the shell
// environment (computed now when it is not yet), the home folder as cwd.
void sync_servers(state::AppState& s, const base::CancellationToken& token = base::never_cancelled());
// The declarations for one request, under wire names, and the map back.
nelvo::tools::OfferedTools offered_tools(state::AppState& s);
bool is_granted(state::AppState& s, const std::string& full_name);
// "always": the grant is saved when `tools.allowed` can hold the name; a
// name it cannot hold, or a failed save, leaves the call allowed once (logged).
void grant_always(state::AppState& s, const std::string& full_name);
nelvo::tools::ToolOutcome run_tool(state::AppState& s, const std::string& full_name, const nlohmann::json& arguments,
                                   const base::CancellationToken& token = base::never_cancelled());

}  // namespace nelvo::commands::tools
