#include "llm/agents/command.hpp"

#include <gtest/gtest.h>

namespace nelvo::llm::agents {
namespace {

using Args = std::vector<std::string>;

const AgentCliSpec& row(std::string_view program) {
  for (const auto& r : agent_specs()) {
    if (r.program == program) return r;
  }
  throw std::logic_error("no row");
}

TEST(LlmAgentsCommand, ArgumentTable) {
  const Args two = {"/t/d/image-1.jpg", "/t/d/image-2.jpg"};
  struct Case {
    const char* program;
    std::string model, effort;
    Args images;
    std::optional<std::string> prompt_file;
    bool stream_json;
    Args expected;
  } cases[] = {
      {"claude", " opus ", "high", {}, {}, false,
       {"-p", "--output-format", "stream-json", "--verbose", "--include-partial-messages", "--model", "opus",
        "--effort", "high", "--x"}},
      {"claude", "opus", "", {}, {}, true,
       {"-p", "--output-format", "stream-json", "--verbose", "--include-partial-messages", "--input-format",
        "stream-json", "--model", "opus", "--x"}},
      {"codex", "gpt-5", "high", two, {}, false,
       {"exec", "--json", "--skip-git-repo-check", "--image", two[0], two[1], "-m", "gpt-5", "-c",
        "model_reasoning_effort=\"high\"", "--x"}},
      {"gemini", "pro", "high", two, {}, false,
       {"-p", "", "--output-format", "stream-json", "--include-directories", "/t/d", "-m", "pro", "--x"}},
      {"opencode", "m", "e", two, {}, false,
       {"run", "--format", "json", "--file", two[0], "--file", two[1], "-m", "m#e", "--x"}},
      {"opencode", "", "e", {}, {}, false, {"run", "--format", "json", "--x"}},
      {"opencode", "m", "  ", {}, {}, false, {"run", "--format", "json", "-m", "m", "--x"}},
      {"devin", "swe", "high", {}, "/t/p.txt", false, {"-p", "--prompt-file", "/t/p.txt", "--model", "swe", "--x"}},
      {"pi", " \t", "low", two, {}, false,
       {"--print", "--mode", "json", "--thinking", "low", "@" + two[0], "@" + two[1], "--x"}},
  };
  for (const auto& c : cases) {
    AgentProgram agent{"/bin/" + std::string(c.program), c.model, c.effort, {"", "", {"--x"}}, "/", std::nullopt, &row(c.program)};
    TurnFiles files{c.images, c.prompt_file, std::nullopt};
    EXPECT_EQ(agent_arguments(agent, files, c.stream_json), c.expected) << c.program << " " << c.model;
  }
}

TEST(LlmAgentsCommand, ProcessSettings) {
  AgentProgram gemini{"/bin/gemini", "", "", {}, "/work", std::string("/a:/b"), &row("gemini")};
  auto spec = agent_process_spec(gemini, {{}, std::nullopt, "/t/sys.txt"}, false);
  EXPECT_EQ(spec.program, "/bin/gemini");
  EXPECT_EQ(spec.env, (std::map<std::string, std::string>{{"GEMINI_SYSTEM_MD", "/t/sys.txt"}, {"PATH", "/a:/b"}}));
  EXPECT_EQ(spec.cwd, std::filesystem::path("/work"));
  EXPECT_EQ(spec.stdin_mode, sys::Stdio::Pipe);
  EXPECT_EQ(spec.stdout_mode, sys::Stdio::Pipe);
  EXPECT_EQ(spec.stderr_mode, sys::Stdio::Pipe);

  AgentProgram devin{"/bin/devin", "", "", {}, "/", std::nullopt, &row("devin")};
  spec = agent_process_spec(devin, {{}, "/t/p.txt", std::nullopt}, false);
  EXPECT_TRUE(spec.env.empty());
  EXPECT_EQ(spec.stdin_mode, sys::Stdio::Null);
}

}  // namespace
}  // namespace nelvo::llm::agents
