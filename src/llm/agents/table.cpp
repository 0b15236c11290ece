#include "llm/agents/table.hpp"

#include "base/text.hpp"

namespace nelvo::llm::agents {
namespace {

bool contains_any(std::string_view text, std::initializer_list<std::string_view> needles) {
  for (auto n : needles) {
    if (text.find(n) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace

const std::array<AgentCliSpec, kAgentCount>& agent_specs() {
  static const std::array<AgentCliSpec, kAgentCount> rows = {{
      {EffortControl::listed, {"low", "medium", "high", "xhigh", "max"}, "claude", {"--version"},
       "run `claude` once to sign in", false, true},
      {EffortControl::listed, {"low", "medium", "high", "xhigh", "max", "ultra"}, "codex", {"--version"},
       "run `codex login` to sign in", false, true},
      {EffortControl::free_text, {}, "opencode", {"--version"}, "run `opencode auth login` to sign in", false, true},
      {EffortControl::none, {}, "gemini", {"--version"}, "run `gemini` once to sign in", false, false},
      {EffortControl::none, {}, "devin", {"auth", "status"}, "run `devin auth login` to sign in", true, true},
      {EffortControl::listed, {"off", "minimal", "low", "medium", "high", "xhigh", "max"}, "pi", {"--version"},
       "run `pi` once to sign in", false, true},
  }};
  return rows;
}

const std::array<std::string_view, kAgentCount>& agent_ids() {
  static const std::array<std::string_view, kAgentCount> ids = {"claude-code", "codex",  "opencode",
                                                                "gemini-cli",  "devin", "pi"};
  return ids;
}

const AgentCliSpec* spec_for_kind(uint8_t kind) {
  if (kind < kFirstAgentKind || kind >= kFirstAgentKind + kAgentCount) return nullptr;
  return &agent_specs()[kind - kFirstAgentKind];
}

bool names_image_limit(std::string_view lowered) {
  return contains_any(lowered, {"does not support image", "image input is not supported", "images are not supported",
                                "does not support images", "no image input", "multimodal is not supported"});
}

LlmError classify_agent_failure(bool has_exit_code, int32_t exit_code, std::string_view primary,
                                std::string_view secondary, const AgentCliSpec& spec) {
  std::string joined(primary);
  joined += '\n';
  joined += secondary;
  const std::string lowered = base::text::to_lower(joined);
  if (contains_any(lowered, {"not logged in", "not authenticated", "sign in", "login required", "unauthorized",
                             "authentication required"})) {
    return LlmError::auth();
  }
  if (names_image_limit(lowered)) return LlmError::multimodal_unsupported();
  const std::string status = has_exit_code ? "exit " + std::to_string(exit_code) : std::string();
  const std::string t = base::text::trim(base::text::decode_lossy(primary));
  std::string message = t.empty() ? spec.program + " failed " + status
                                  : spec.program + " " + status + ": " + base::text::truncate_code_points(t, 500);
  return LlmError::cli(base::text::trim(message));
}

}  // namespace nelvo::llm::agents
