#include "commands/tools.hpp"

#include <algorithm>

#include "base/log.hpp"
#include "base/panic.hpp"
#include "config/load.hpp"
#include "config/normalize.hpp"
#include "config/publish.hpp"
#include "shellenv.hpp"
#include "state.hpp"
#include "tools/builtins.hpp"
#include "tools/registry.hpp"

namespace nelvo::commands::tools {
namespace {

constexpr const char* kTarget = "nelvo_lib::commands::tools";

// Changes `tools` on a copy, saves and publishes it, and makes it live.
template <class Change>
base::Result<void> update_tool_prefs(state::AppState& s, Change change) {
  if (!s.config_publisher) base::panic("configuration saved before setup installed its publisher");
  std::unique_lock lock(s.config->mutex);
  config::Config copy = config::clone_config(s.config->record);
  change(copy.tools);
  auto saved = s.config_publisher->save(copy, config::config_path(s.account_dir));
  if (!saved) return std::unexpected(saved.error());
  s.config->record = std::move(copy);
  lock.unlock();
  s.config_publisher->announce(*saved);
  return {};
}

void set_member(std::vector<std::string>& list, const std::string& name, bool present) {
  auto it = std::find(list.begin(), list.end(), name);
  if (present && it == list.end()) list.push_back(name);
  if (!present) std::erase(list, name);
}

}  // namespace

Json tools_status(state::AppState& s) {
  auto prefs = s.read_config([](const config::Config& c) { return c.tools; });
  auto contains = [](const std::vector<std::string>& list, const std::string& name) {
    return std::find(list.begin(), list.end(), name) != list.end();
  };
  Json out = Json::array();
  auto row = [&](const std::string& name, const std::string& description, const nlohmann::json& parameters,
                 bool enabled) {
    out.push_back({{"name", name},
                   {"description", description},
                   {"parameters", Json(parameters)},
                   {"enabled", enabled},
                   {"granted", contains(prefs.allowed, name)}});
  };
  for (const auto& def : nelvo::tools::builtin_tool_descriptors()) {
    row(def.name, def.description, def.parameters, !contains(prefs.disabled, def.name));
  }
  for (const auto& live : s.mcp_servers->live_tools()) {
    row(live.full_name(), live.tool.description, live.tool.input_schema, true);
  }
  return out;
}

base::Result<void> tool_set_disabled(state::AppState& s, const std::string& name, bool disabled) {
  if (name.starts_with("mcp:")) {
    return base::err("mcp tool " + name + " cannot be disabled — remove its server row instead");
  }
  if (!nelvo::tools::builtins::is_builtin(name)) return base::err("unknown tool " + name);
  return update_tool_prefs(s, [&](config::ToolPrefs& t) { set_member(t.disabled, name, disabled); });
}

base::Result<void> tool_set_grant(state::AppState& s, const std::string& name, bool granted) {
  // The rule the next load applies, so a grant saved here is never dropped there.
  if (!config::is_allowed_tool_name(name)) return base::err("invalid tool name " + name);
  return update_tool_prefs(s, [&](config::ToolPrefs& t) { set_member(t.allowed, name, granted); });
}

Json mcp_status(state::AppState& s) {
  auto servers = s.read_config([](const config::Config& c) { return c.mcp.servers; });
  Json rows = Json::array();
  for (const auto& row : s.mcp_servers->status_rows(servers)) rows.push_back(nelvo::tools::mcp::to_json(row));
  return rows;
}

Json mcp_reload(state::AppState& s) {
  s.mcp_servers->stop_all();
  sync_servers(s);
  return mcp_status(s);
}

void sync_servers(state::AppState& s, const base::CancellationToken& token) {
  auto servers = s.read_config([](const config::Config& c) { return c.mcp.servers; });
  // The waiting form: an ask context's copy may still be empty.
  const std::string& path = shellenv::resolved_path(s.shell_env);
  s.mcp_servers->sync_servers(servers, path, s.services.folders.home(), token);
}

nelvo::tools::OfferedTools offered_tools(state::AppState& s) {
  auto prefs = s.read_config([](const config::Config& c) { return c.tools; });
  return s.tools->offered_tools(prefs);
}

bool is_granted(state::AppState& s, const std::string& full_name) {
  return s.read_config([&](const config::Config& c) { return nelvo::tools::ToolRegistry::granted(c.tools, full_name); });
}

void grant_always(state::AppState& s, const std::string& full_name) {
  if (!config::is_allowed_tool_name(full_name)) {
    LOG_WARN(kTarget, "tool {} cannot be remembered as allowed (its name does not fit tools.allowed); allowed once",
             full_name);
    return;
  }
  if (auto r = tool_set_grant(s, full_name, true); !r) {
    LOG_WARN(kTarget, "tool {} could not be remembered as allowed: {}; allowed once", full_name, r.error());
  }
}

nelvo::tools::ToolOutcome run_tool(state::AppState& s, const std::string& full_name, const nlohmann::json& arguments,
                                   const base::CancellationToken& token) {
  return s.tools->run(full_name, arguments, token);
}

}  // namespace nelvo::commands::tools
