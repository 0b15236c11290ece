#include "commands/agents.hpp"

#include <nlohmann/json.hpp>

#include "base/text.hpp"
#include "sys/process.hpp"

namespace nelvo::commands::agents {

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
