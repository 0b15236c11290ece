#include "commands/agents.hpp"

#include <nlohmann/json.hpp>

#include "base/text.hpp"
#include "llm/agents/lookup.hpp"
#include "sys/process.hpp"

namespace nelvo::commands::agents {
namespace {

void start_refreshes(const std::vector<AgentStatus>& statuses, const SpawnCatalogRefresh& spawn_catalog_refresh) {
  for (const auto& s : statuses) {
    if (s.installed) spawn_catalog_refresh(s.id);
  }
}

}  // namespace

std::string version_from_output(std::string_view out) {
  for (const auto& line : base::text::lines(base::text::decode_lossy(out))) {
    std::string t = base::text::trim(line);
    if (!t.empty()) return base::text::truncate_code_points(t, 80);
  }
  return "";
}

std::string probe_version(const std::string& program, const llm::agents::AgentCliSpec& spec,
                          const std::string& path_text, base::Duration limit) {
  sys::ProcessSpec ps;
  ps.program = program;
  ps.args = spec.probe_args;
  ps.env["PATH"] = path_text;
  ps.stdout_mode = sys::Stdio::Pipe;
  auto child = sys::Process::spawn(ps);
  if (!child) return "";
  auto out = sys::collect(*child, limit);
  if (!out || out->exit.state != sys::IoState::Ok || !out->exit.status.success()) return "";
  return version_from_output(out->out);
}

namespace {

// What a status says before anything is probed.
AgentStatus row_status(const llm::AgentPrefs& agents, uint8_t kind) {
  AgentStatus status;
  status.id = std::string(llm::agents::agent_ids()[kind - llm::agents::kFirstAgentKind]);
  status.auth_hint = llm::agents::spec_for_kind(kind)->sign_in_hint;
  status.workdir = llm::agents::agent_workdir(agents, status.id);
  return status;
}

}  // namespace

AgentStatus probe_agent(const llm::AgentPrefs& agents, const std::string& path_text, uint8_t kind,
                        base::Duration limit) {
  const llm::agents::AgentCliSpec& spec = *llm::agents::spec_for_kind(kind);
  AgentStatus status = row_status(agents, kind);
  const llm::AgentEntry entry = llm::agents::agent_entry(agents, status.id);
  auto program = llm::agents::resolve_program(entry.command, spec.program, path_text);
  if (!program) return status;
  status.installed = true;
  status.resolved_path = base::text::decode_lossy(*program);
  status.version = probe_version(*program, spec, path_text, limit);
  return status;
}

std::vector<AgentStatus> probe_all_agents(const llm::AgentPrefs& agents, const std::string& path_text,
                                          base::Duration limit) {
  std::vector<base::Task<AgentStatus>> probes;
  for (size_t i = 0; i < llm::agents::kAgentCount; ++i) {
    const auto kind = static_cast<uint8_t>(llm::agents::kFirstAgentKind + i);
    probes.push_back(
        base::spawn([&agents, &path_text, kind, limit] { return probe_agent(agents, path_text, kind, limit); }));
  }
  std::vector<AgentStatus> statuses;
  for (size_t i = 0; i < probes.size(); ++i) {
    auto status = probes[i].join();
    statuses.push_back(status ? std::move(*status)
                              : row_status(agents, static_cast<uint8_t>(llm::agents::kFirstAgentKind + i)));
  }
  return statuses;
}

std::string agent_statuses_json(const std::vector<AgentStatus>& statuses) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& s : statuses) {
    list.push_back({{"id", s.id},
                    {"installed", s.installed},
                    {"resolved_path", s.resolved_path},
                    {"version", s.version},
                    {"auth_hint", s.auth_hint},
                    {"workdir", s.workdir}});
  }
  return list.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace nelvo::commands::agents

namespace nelvo::commands::agents {

std::string agents_status(const llm::AgentPrefs& agents, const std::string& path_text,
                          const SpawnCatalogRefresh& spawn_catalog_refresh) {
  auto statuses = probe_all_agents(agents, path_text);
  start_refreshes(statuses, spawn_catalog_refresh);
  return agent_statuses_json(statuses);
}

void refresh_agents_status(shell::Shell& shell, const llm::AgentPrefs& agents, const std::string& path_text,
                           const SpawnCatalogRefresh& spawn_catalog_refresh) {
  auto statuses = probe_all_agents(agents, path_text);
  (void)shell.emit_json_text("agents:status", agent_statuses_json(statuses));
  start_refreshes(statuses, spawn_catalog_refresh);
}

}  // namespace nelvo::commands::agents
