#pragma once
// Per-agent configuration lookups: entry, program and working directory.
#include <optional>
#include <string>
#include <string_view>

#include "llm/settings.hpp"

namespace nelvo::llm::agents {

AgentEntry agent_entry(const AgentPrefs& prefs, std::string_view agent_id);

// A configured command is used as written when it names a file; otherwise the
// default program name is looked up in the absolute entries of PATH (the
// override when given, else the environment's). A bare name is never taken
// from the current directory.
std::optional<std::string> resolve_program(std::string_view command, std::string_view default_program,
                                           const std::optional<std::string>& path_override);

std::string agent_workdir(const AgentPrefs& prefs, std::string_view agent_id);

}  // namespace nelvo::llm::agents
