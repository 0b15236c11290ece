#include "llm/agents/command.hpp"

#include <filesystem>

#include "base/text.hpp"

namespace nelvo::llm::agents {

std::vector<std::string> agent_arguments(const AgentProgram& agent, const TurnFiles& files, bool stream_json) {
  const std::string& name = agent.spec->program;
  const std::string model = base::text::trim(agent.model);
  const std::string effort = base::text::trim(agent.effort);
  const auto& images = files.image_paths;
  std::vector<std::string> args;
  auto add = [&](std::initializer_list<std::string> items) { args.insert(args.end(), items); };

  if (name == "pi") {
    add({"--print", "--mode", "json"});
    if (!model.empty()) add({"--model", model});
    if (!effort.empty()) add({"--thinking", effort});
    for (const auto& p : images) args.push_back("@" + p);
  } else if (name == "codex") {
    add({"exec", "--json", "--skip-git-repo-check"});
    if (!images.empty()) {
      args.push_back("--image");
      args.insert(args.end(), images.begin(), images.end());
    }
    if (!model.empty()) add({"-m", model});
    if (!effort.empty()) add({"-c", "model_reasoning_effort=\"" + effort + "\""});
  } else if (name == "gemini") {
    add({"-p", "", "--output-format", "stream-json"});
    if (!images.empty()) {
      add({"--include-directories", base::text::decode_lossy(std::filesystem::path(images.front()).parent_path().string())});
    }
    if (!model.empty()) add({"-m", model});
  } else if (name == "claude") {
    add({"-p", "--output-format", "stream-json", "--verbose", "--include-partial-messages"});
    if (stream_json) add({"--input-format", "stream-json"});
    if (!model.empty()) add({"--model", model});
    if (!effort.empty()) add({"--effort", effort});
  } else if (name == "devin") {
    args.push_back("-p");
    if (files.prompt_file) add({"--prompt-file", *files.prompt_file});
    if (!model.empty()) add({"--model", model});
  } else if (name == "opencode") {
    add({"run", "--format", "json"});
    for (const auto& p : images) add({"--file", p});
    if (!model.empty()) add({"-m", effort.empty() ? model : model + "#" + effort});
  }
  args.insert(args.end(), agent.entry.extra_args.begin(), agent.entry.extra_args.end());
  return args;
}

sys::ProcessSpec agent_process_spec(const AgentProgram& agent, const TurnFiles& files, bool stream_json) {
  sys::ProcessSpec spec;
  spec.program = agent.program;
  spec.args = agent_arguments(agent, files, stream_json);
  if (files.system_prompt_file) spec.env["GEMINI_SYSTEM_MD"] = *files.system_prompt_file;
  if (agent.path_override) spec.env["PATH"] = *agent.path_override;
  spec.cwd = agent.workdir;
  spec.stdin_mode = agent.spec->prompt_via_file ? sys::Stdio::Null : sys::Stdio::Pipe;
  spec.stdout_mode = sys::Stdio::Pipe;
  spec.stderr_mode = sys::Stdio::Pipe;
  return spec;
}

}  // namespace nelvo::llm::agents
