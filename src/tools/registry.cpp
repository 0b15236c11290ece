#include "tools/registry.hpp"

#include <algorithm>

#include "base/log.hpp"

namespace nelvo::tools {
namespace {

constexpr const char* kTarget = "nelvo_lib::tools";

std::string seconds(base::Duration d) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}

}  // namespace

const std::vector<llm::ToolDef>& builtin_tool_descriptors() { return builtins::descriptors(); }

std::vector<llm::ToolDef> ToolRegistry::list_tool_specs(const config::ToolPrefs& prefs) const {
  std::vector<llm::ToolDef> out;
  for (const auto& def : builtin_tool_descriptors()) {
    if (std::find(prefs.disabled.begin(), prefs.disabled.end(), def.name) == prefs.disabled.end()) out.push_back(def);
  }
  for (const auto& live : servers_->live_tools()) {
    out.push_back({live.full_name(), live.tool.description, live.tool.input_schema});
  }
  return out;
}

bool ToolRegistry::granted(const config::ToolPrefs& prefs, std::string_view full_name) {
  return std::find(prefs.allowed.begin(), prefs.allowed.end(), full_name) != prefs.allowed.end();
}

ToolOutcome ToolRegistry::run(std::string_view full_name, const llm::json& arguments,
                              const base::CancellationToken& token) const {
  const std::string name(full_name);
  ToolOutcome outcome;
  if (name.starts_with("mcp:")) {
    std::string rest = name.substr(4);
    auto colon = rest.find(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == rest.size()) {
      outcome = ToolOutcome::error("unknown tool " + name);
    } else {
      outcome = servers_->call_tool(rest.substr(0, colon), rest.substr(colon + 1), arguments, token);
    }
  } else if (!builtins::is_builtin(name)) {
    outcome = ToolOutcome::error("unknown tool " + name);
  } else {
    // The desktop may stall (a clipboard owner that never answers): the run
    // stops waiting after the limit or its Stop, and the job is told so too;
    // what cannot listen (a stalled clipboard) ends on its own.
    base::CancellationToken job = token.child();
    auto [tx, rx] = base::channel<ToolOutcome>(1);
    base::spawn_blocking([desktop = desktop_, name, arguments, tx, job]() mutable {
      tx.try_send(builtins::run(desktop, name, arguments, job));
    });
    if (auto done = rx.recv_for(builtin_limit_, token)) {
      outcome = std::move(*done);
    } else if (token.is_cancelled()) {
      outcome = ToolOutcome::error("the tool call was cancelled");
    } else {
      job.cancel();
      outcome = ToolOutcome::error("tool " + name + " did not finish within " + seconds(builtin_limit_));
    }
  }
  // Names only: arguments and results stay out of the log.
  LOG_INFO(kTarget, "tool {} {}", name, outcome.is_error ? "failed" : "finished");
  return outcome;
}

}  // namespace nelvo::tools
