#include "llm/agents/lookup.hpp"

#include <cstdlib>
#include <filesystem>

#include "base/text.hpp"
#include "shellenv.hpp"

namespace nelvo::llm::agents {

namespace {
bool names_file(const std::string& path) {
  std::error_code ec;
  auto st = std::filesystem::status(path, ec);  // follows symbolic links
  return !ec && std::filesystem::exists(st) && !std::filesystem::is_directory(st);
}
}  // namespace

AgentEntry agent_entry(const AgentPrefs& prefs, std::string_view agent_id) {
  auto it = prefs.entries.find(std::string(agent_id));
  return it == prefs.entries.end() ? AgentEntry{} : it->second;
}

std::optional<std::string> resolve_program(std::string_view command, std::string_view default_program,
                                           const std::optional<std::string>& path) {
  std::string configured = base::text::trim(command);
  if (configured.starts_with('/') && names_file(configured)) return configured;
  std::string name(default_program);
  if (name.empty()) return std::nullopt;
  if (name.starts_with('/')) return names_file(name) ? std::optional(name) : std::nullopt;
  if (!path) return std::nullopt;
  for (const auto& entry : shellenv::split_unix_path(*path)) {
    // Empty and relative entries would resolve against the current directory.
    if (entry.empty() || entry.front() != '/') continue;
    std::string candidate = entry.ends_with('/') ? entry + name : entry + "/" + name;
    if (names_file(candidate)) return candidate;
  }
  return std::nullopt;
}

std::string agent_workdir(const AgentPrefs& prefs, std::string_view agent_id) {
  if (auto own = base::text::trim(agent_entry(prefs, agent_id).workdir); !own.empty()) return own;
  if (auto shared = base::text::trim(prefs.workdir); !shared.empty()) return shared;
  for (const char* var : {"HOME", "USERPROFILE"}) {
    const char* v = std::getenv(var);
    if (v && base::text::is_valid_utf8(v)) return v;
  }
  return "/";
}

}  // namespace nelvo::llm::agents
