#pragma once
// The six coding-agent programs: what differs between them beyond command
// lines and output formats, and how a failed run becomes an LlmError.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "llm/mod.hpp"

namespace nelvo::llm::agents {

enum class EffortControl : uint8_t { none = 0, listed = 1, free_text = 2 };

struct AgentCliSpec {
  EffortControl effort_control;
  std::vector<std::string> effort_names;
  std::string program;  // default program name, failure-message word, command-line key
  std::vector<std::string> probe_args;
  std::string sign_in_hint;
  bool prompt_via_file;
  bool system_inline;
};

// Provider kind values of the coding agents; the table is indexed by value - 6.
inline constexpr uint8_t kFirstAgentKind = 6;
inline constexpr size_t kAgentCount = 6;

// Rows in kind order: claude-code, codex, opencode, gemini-cli, devin, pi.
const std::array<AgentCliSpec, kAgentCount>& agent_specs();
// The provider id of each row, in the same order.
const std::array<std::string_view, kAgentCount>& agent_ids();
// The row of a coding-agent kind value (6-11); nothing for any other value.
const AgentCliSpec* spec_for_kind(uint8_t kind);

// Turns a failed run into Auth, MultimodalUnsupported or Cli.
LlmError classify_agent_failure(bool has_exit_code, int32_t exit_code, std::string_view primary,
                                std::string_view secondary, const AgentCliSpec& spec);

// Whether a lowered text names a missing image capability.
bool names_image_limit(std::string_view lowered);

}  // namespace nelvo::llm::agents
