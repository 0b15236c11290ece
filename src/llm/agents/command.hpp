#pragma once
// How a coding-agent program is started for one turn: its argument list, its
// environment, working directory and standard streams.
#include <optional>
#include <string>
#include <vector>

#include "llm/agents/table.hpp"
#include "llm/settings.hpp"
#include "sys/process.hpp"

namespace nelvo::llm::agents {

// What the route step resolved for one agent; fixed for the provider's life.
struct AgentProgram {
  std::string program;  // resolved path of the program
  std::string model;    // possibly empty
  std::string effort;   // possibly empty
  AgentEntry entry;  // as configured; the turn uses its extra_args
  std::string workdir;
  std::optional<std::string> path_override;
  const AgentCliSpec* spec = nullptr;
};

// The temporary files of one turn.
struct TurnFiles {
  std::vector<std::string> image_paths;  // in image-list order, all in one folder
  std::optional<std::string> prompt_file;
  std::optional<std::string> system_prompt_file;
};

// The arguments after the program itself.
std::vector<std::string> agent_arguments(const AgentProgram& agent, const TurnFiles& files, bool stream_json);

// The whole start: arguments, inherited environment with GEMINI_SYSTEM_MD and
// PATH set where they apply, the working directory, and the streams.
sys::ProcessSpec agent_process_spec(const AgentProgram& agent, const TurnFiles& files, bool stream_json);

}  // namespace nelvo::llm::agents
