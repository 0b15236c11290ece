// The runner of the agents' listing commands, and the listings that use it.
#include <fmt/format.h>
#include <strings.h>

#include "base/log.hpp"
#include "base/text.hpp"
#include "config/normalize.hpp"
#include "llm/agents/lookup.hpp"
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

// ---- The listings that run an agent program ----

namespace nelvo::llm::agents::models {
namespace {

std::vector<ModelGroup> one_group(Ids ids) {
  if (ids.empty()) return {};
  return {{"", std::move(ids)}};
}

// Standard output of a run that exited with code 0, decoded; nothing otherwise.
std::optional<std::string> listing_text(const ListRunOutcome& outcome) {
  if (!outcome.exited_ok()) return std::nullopt;
  return base::text::decode_lossy(outcome.out);
}

}  // namespace

ListRunOutcome run_list_command(const AgentListContext& context, std::string_view agent_id,
                                std::string_view default_program, std::vector<std::string> args,
                                const base::CancellationToken& token) {
  std::string path = shellenv::resolved_path(context.shell_env);
  std::optional<std::string> program;
  std::string workdir;
  context.with_agents([&](const AgentPrefs& agents) {
    AgentEntry entry = agent_entry(agents, agent_id);
    program = resolve_program(entry.command, default_program, path);
    workdir = agent_workdir(agents, agent_id);
  });
  if (!program) return {};
  return run_program({std::move(*program), std::move(args), std::move(path), std::move(workdir), context.timeout}, token);
}

std::vector<ModelGroup> list_codex_models(const AgentListContext& context, const base::CancellationToken& token) {
  auto outcome = run_list_command(context, "codex", "codex", {"debug", "models"}, token);
  Ids ids;
  if (outcome.exited_ok()) {
    if (auto document = read_json_document(outcome.out)) ids = parse_codex_models(*document);
  }
  return one_group(with_fallback(std::move(ids), CODEX_FALLBACK_MODELS));
}

std::vector<ModelGroup> list_opencode_models(const AgentListContext& context, const base::CancellationToken& token) {
  auto text = listing_text(run_list_command(context, "opencode", "opencode", {"models"}, token));
  return text ? one_group(parse_opencode_models(*text)) : std::vector<ModelGroup>{};
}

std::vector<ModelGroup> list_gemini_cli_models(const AgentListContext& context,
                                               const base::CancellationToken& token) {
  auto text = listing_text(run_list_command(context, "gemini-cli", "gemini", {"--list-models"}, token));
  return one_group(with_fallback(text ? parse_gemini_models(*text) : Ids{}, GEMINI_CLI_FALLBACK_MODELS));
}

std::vector<ModelGroup> list_pi_models(const AgentListContext& context, const base::CancellationToken& token) {
  auto text = listing_text(run_list_command(context, "pi", "pi", {"--list-models"}, token));
  auto groups = text ? parse_pi_models(*text) : std::vector<ModelGroup>{};
  if (groups.empty()) groups.push_back({"", Ids(PI_FALLBACK_MODELS.begin(), PI_FALLBACK_MODELS.end())});
  return groups;
}

std::vector<ModelGroup> list_devin_models(const AgentListContext& context, const base::CancellationToken& token) {
  auto outcome = run_list_command(context, "devin", "devin", {"models", "list", "--format", "json"}, token);
  switch (outcome.kind) {
    case ListRunOutcome::Kind::NoProgram:
      return {};
    case ListRunOutcome::Kind::Failed:
      LOG_WARN(kLogTarget, "devin models list: timed out or spawn failed (bin {}, cwd {})",
               quoted_path(outcome.program), outcome.workdir);
      return {};
    case ListRunOutcome::Kind::Exited:
      break;
  }
  if (outcome.exit_code != 0) {
    std::string code = outcome.exit_code ? fmt::format("Some({})", *outcome.exit_code) : "None";
    LOG_WARN(kLogTarget, "devin models list: exit {} \u2014 {}", code,
             base::text::trim(base::text::decode_lossy(outcome.err)));
    return {};
  }
  auto document = read_json_document(outcome.out);
  if (!document) {
    LOG_WARN(kLogTarget, "devin models list: unparsable json ({} bytes)", outcome.out.size());
    return {};
  }
  auto groups = parse_devin_models(*document);
  size_t rows = 0;
  for (const auto& g : groups) rows += g.models.size();
  LOG_INFO(kLogTarget, "devin models list: {} groups, {} rows", groups.size(), rows);
  return groups;
}

std::string quoted_path(std::string_view path) { return config::quoted(path); }

}  // namespace nelvo::llm::agents::models
