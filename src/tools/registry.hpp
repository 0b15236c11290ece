#pragma once
// The tool registry: the built-in declarations, the MCP servers it shares
// with the application state, and the tools offered to the models.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "llm/mod.hpp"
#include "tools/builtins.hpp"
#include "tools/mcp/servers.hpp"
#include "tools/outcome.hpp"
#include "tools/wire.hpp"

namespace nelvo::tools {

// The eight built-in declarations, in their fixed order.
const std::vector<llm::ToolDef>& builtin_tool_descriptors();

class ToolRegistry {
 public:
  ToolRegistry(std::shared_ptr<mcp::ServerMap> servers, builtins::Desktop desktop,
               base::Duration builtin_limit = std::chrono::seconds(15))
      : servers_(std::move(servers)), desktop_(std::move(desktop)), builtin_limit_(builtin_limit) {}

  const std::shared_ptr<mcp::ServerMap>& servers() const { return servers_; }
  const builtins::Desktop& desktop() const { return desktop_; }

  // The built-in tools not named in `tools.disabled`, then every running
  // server's tools as "mcp:" + server + ":" + tool.
  std::vector<llm::ToolDef> list_tool_specs(const config::ToolPrefs& prefs) const;
  // The same under wire names, with the map back for the model's calls.
  OfferedTools offered_tools(const config::ToolPrefs& prefs) const { return offer(list_tool_specs(prefs)); }
  // A tool runs without asking when `tools.allowed` names it.
  static bool granted(const config::ToolPrefs& prefs, std::string_view full_name);

  // Runs a tool by its full name: built-ins within the built-in limit, MCP
  // tools within their server's call limit. Failures are error outcomes.
  ToolOutcome run(std::string_view full_name, const llm::json& arguments,
                  const base::CancellationToken& token = base::never_cancelled()) const;

 private:
  std::shared_ptr<mcp::ServerMap> servers_;
  builtins::Desktop desktop_;
  base::Duration builtin_limit_;
};

}  // namespace nelvo::tools
