#include "llm/agents/table.hpp"

#include <gtest/gtest.h>

namespace nelvo::llm::agents {
namespace {

TEST(LlmAgentsTable, RowsInKindOrder) {
  const char* programs[] = {"claude", "codex", "opencode", "gemini", "devin", "pi"};
  for (uint8_t kind = 6; kind < 12; ++kind) {
    const AgentCliSpec* row = spec_for_kind(kind);
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->program, programs[kind - 6]);
    EXPECT_EQ(row->prompt_via_file, row->program == "devin");
    EXPECT_EQ(row->system_inline, row->program != "gemini");
  }
  EXPECT_EQ(spec_for_kind(5), nullptr);
  EXPECT_EQ(spec_for_kind(12), nullptr);
  EXPECT_EQ(agent_specs()[4].probe_args, (std::vector<std::string>{"auth", "status"}));
  EXPECT_EQ(agent_ids()[3], "gemini-cli");
}

TEST(LlmAgentsTable, ClassifiesFailures) {
  const auto& rows = agent_specs();
  const std::string long_text(800, 'x');
  struct Case {
    bool has_code;
    int32_t code;
    std::string primary, secondary;
    size_t row;
    LlmError::Kind kind;
    std::string message;
  } cases[] = {
      {true, 1, "Error: Not logged in", "", 0, LlmError::Kind::Auth, ""},
      {true, 1, "", "Please SIGN IN first", 0, LlmError::Kind::Auth, ""},
      {true, 1, "Model DOES NOT SUPPORT IMAGES", "", 1, LlmError::Kind::MultimodalUnsupported, ""},
      {true, 2, "boom", "", 1, LlmError::Kind::Cli, "codex exit 2: boom"},
      {true, 3, "  ", "", 3, LlmError::Kind::Cli, "gemini failed exit 3"},
      {true, -1, " oops \n", "", 5, LlmError::Kind::Cli, "pi exit -1: oops"},
      {false, 0, "", "", 0, LlmError::Kind::Cli, "claude failed"},
      {false, 0, "bad", "", 0, LlmError::Kind::Cli, "claude : bad"},
      {true, 1, long_text, "", 2, LlmError::Kind::Cli, "opencode exit 1: " + long_text.substr(0, 500)},
  };
  for (const auto& c : cases) {
    LlmError e = classify_agent_failure(c.has_code, c.code, c.primary, c.secondary, rows[c.row]);
    EXPECT_EQ(e.kind, c.kind) << c.primary;
    EXPECT_EQ(e.message, c.message) << c.primary;
  }
}

}  // namespace
}  // namespace nelvo::llm::agents
