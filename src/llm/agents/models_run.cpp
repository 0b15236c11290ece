// The runner of the agents' listing commands.
#include <strings.h>

#include "llm/agents/models.hpp"
#include "sys/process.hpp"

extern char** environ;

namespace nelvo::llm::agents::models {
namespace {

// Every inherited variable named PATH in any letter case, so that the child
// ends up with exactly one.
std::vector<std::string> path_variables() {
  std::vector<std::string> names;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    auto name = entry.substr(0, entry.find('='));
    if (name.size() == 4 && strncasecmp(name.data(), "PATH", 4) == 0) names.emplace_back(name);
  }
  return names;
}

}  // namespace

ListRunOutcome run_program(const ListRun& run, const base::CancellationToken& token) {
  ListRunOutcome outcome{ListRunOutcome::Kind::Failed, run.program, run.workdir, std::nullopt, {}, {}};
  sys::ProcessSpec spec;
  spec.program = run.program;
  spec.args = run.args;
  spec.unset_env = path_variables();
  spec.env["PATH"] = run.path;
  spec.cwd = run.workdir;
  spec.stdin_mode = sys::Stdio::Inherit;
  spec.stdout_mode = sys::Stdio::Pipe;
  spec.stderr_mode = sys::Stdio::Pipe;
  auto child = sys::Process::spawn(spec);
  if (!child) return outcome;
  auto collected = sys::collect(*child, run.timeout, token);
  if (!collected || collected->exit.state != sys::IoState::Ok) return outcome;
  outcome.kind = ListRunOutcome::Kind::Exited;
  outcome.exit_code = collected->exit.status.code;
  outcome.out = std::move(collected->out);
  outcome.err = std::move(collected->err);
  return outcome;
}

}  // namespace nelvo::llm::agents::models
