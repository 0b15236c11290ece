#pragma once
// Per-agent configuration lookups: entry, program and working directory.
#include <optional>
#include <string>
#include <string_view>

#include "llm/settings.hpp"

namespace nelvo::llm::agents {

AgentEntry agent_entry(const AgentPrefs& prefs, std::string_view agent_id);

// A configured command is used when it is an absolute path naming a file; a
// bare name or a relative path never is (it would mean the current directory).
// Otherwise the default program name is looked up in the absolute entries of
// `path`: the PATH text the caller holds (the override, or the environment's
// as the program read it at start). No `path` finds nothing; the process
// environment is never read here.
std::optional<std::string> resolve_program(std::string_view command, std::string_view default_program,
                                           const std::optional<std::string>& path);

std::string agent_workdir(const AgentPrefs& prefs, std::string_view agent_id);

}  // namespace nelvo::llm::agents
