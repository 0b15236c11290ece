#pragma once
// Which coding agents are installed: one probe per agent, the status list the
// settings pages show, the command that answers it and the start-up task
// that announces it.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <functional>

#include "base/runtime.hpp"
#include "llm/agents/table.hpp"
#include "llm/settings.hpp"
#include "shell/shell.hpp"

namespace nelvo::commands::agents {

struct AgentStatus {
  std::string id;
  bool installed = false;
  std::string resolved_path;
  std::string version;
  std::string auth_hint;
  std::string workdir;
  bool operator==(const AgentStatus&) const = default;
};

inline constexpr base::Duration kProbeLimit = std::chrono::seconds(5);

// The first non-blank line of a probe's output, trimmed, at most 80 characters.
std::string version_from_output(std::string_view out);
// Runs the row's probe arguments with PATH set to `path_text`; "" unless the
// program starts, exits 0 within `limit` and prints a non-blank line.
std::string probe_version(const std::string& program, const llm::agents::AgentCliSpec& spec,
                          const std::string& path_text, base::Duration limit = kProbeLimit);

// One agent (kind 6-11): program found through the configured command or on
// `path_text`, probed for its version, with its sign-in hint and working
// directory.
AgentStatus probe_agent(const llm::AgentPrefs& agents, const std::string& path_text, uint8_t kind,
                        base::Duration limit = kProbeLimit);
// All six, probed at the same time, in kind order.
std::vector<AgentStatus> probe_all_agents(const llm::AgentPrefs& agents, const std::string& path_text,
                                          base::Duration limit = kProbeLimit);

// The JSON array of statuses, keys in field order.
std::string agent_statuses_json(const std::vector<AgentStatus>& statuses);

// Starts the model-catalogue refresh of one provider id without waiting.
using SpawnCatalogRefresh = std::function<void(const std::string& provider_id)>;

// The command `agents_status`: probes, starts a catalogue refresh for each
// installed agent, answers the JSON array. `agents` is a copy taken under the
// configuration lock; `path_text` the prepared PATH.
std::string agents_status(const llm::AgentPrefs& agents, const std::string& path_text,
                          const SpawnCatalogRefresh& spawn_catalog_refresh);
// The start-up task: the same probes, announced as "agents:status" to every
// window (a failed emit is dropped), then the refreshes.
void refresh_agents_status(shell::Shell& shell, const llm::AgentPrefs& agents, const std::string& path_text,
                           const SpawnCatalogRefresh& spawn_catalog_refresh);

}  // namespace nelvo::commands::agents
