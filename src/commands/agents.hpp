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

#include "base/runtime.hpp"
#include "llm/agents/table.hpp"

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

// The JSON array of statuses, keys in field order.
std::string agent_statuses_json(const std::vector<AgentStatus>& statuses);

}  // namespace nelvo::commands::agents
