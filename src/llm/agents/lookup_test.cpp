#include "llm/agents/lookup.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "support/child.hpp"

namespace nelvo::llm::agents {
namespace {

namespace fs = std::filesystem;

void touch(const fs::path& p) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << "#!/bin/sh\n";
}

// Restores the working directory after a test that changes it.
struct ScopedCwd {
  fs::path old = fs::current_path();
  explicit ScopedCwd(const fs::path& p) { fs::current_path(p); }
  ~ScopedCwd() { fs::current_path(old); }
};

TEST(LlmAgentsLookup, ResolverTable) {
  testing::TempDir dir;
  const fs::path root = dir.path();
  touch(root / "first/other");
  touch(root / "second/claude");
  touch(root / "cmd/claude.cmd");
  touch(root / "custom/my-claude");
  fs::create_directories(root / "dirs/claude");  // a directory does not count
  const std::string first = (root / "first").string(), second = (root / "second").string();
  struct Case {
    const char* name;
    std::string command;
    std::optional<std::string> path;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"second entry", "", first + ":" + second, (root / "second/claude").string()},
      {"command as written", "  " + (root / "custom/my-claude").string() + " ", first, (root / "custom/my-claude").string()},
      {"missing command falls back", (root / "nope").string(), second, (root / "second/claude").string()},
      {"no extension appended", "", (root / "cmd").string(), std::nullopt},
      {"directory skipped", "", (root / "dirs").string() + ":" + second, (root / "second/claude").string()},
      {"nothing found", "", first, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(resolve_program(c.command, "claude", c.path), c.expected) << c.name;

  // Only the PATH text handed in is searched, never the process environment's.
  testing::ScopedEnv env_path("PATH", second);
  EXPECT_EQ(resolve_program("", "claude", std::nullopt), std::nullopt);
}

TEST(LlmAgentsLookup, NeverResolvesFromTheCurrentDirectory) {
  testing::TempDir dir;
  const fs::path root = dir.path();
  touch(root / "claude");
  touch(root / "bin/claude");
  touch(root / "mywrapper");
  touch(root / "sub/mywrapper");
  touch(root / "abs/claude");
  const std::string abs = (root / "abs").string();
  ScopedCwd cwd(dir.path());
  // A bare name, an empty entry and relative entries all mean the working directory.
  EXPECT_EQ(resolve_program("", "claude", std::string("")), std::nullopt);
  EXPECT_EQ(resolve_program("", "claude", std::string(":.:bin")), std::nullopt);
  // A configured command that is not an absolute path names no file, even when
  // the working directory holds it: resolution goes on as if none were configured.
  for (const char* command : {"mywrapper", "./mywrapper", "sub/mywrapper", " claude "}) {
    EXPECT_EQ(resolve_program(command, "claude", abs), resolve_program("", "claude", abs)) << command;
    EXPECT_EQ(resolve_program(command, "claude", abs), (root / "abs/claude").string()) << command;
    EXPECT_EQ(resolve_program(command, "claude", std::string("bin")), std::nullopt) << command;
  }
  // The same file given by its absolute path is used as written.
  EXPECT_EQ(resolve_program((root / "mywrapper").string(), "claude", abs), (root / "mywrapper").string());
}

TEST(LlmAgentsLookup, EntryAndWorkdir) {
  AgentPrefs prefs;
  prefs.entries["codex"] = {"c", "   ", {"--x"}};
  EXPECT_EQ(agent_entry(prefs, "codex"), (AgentEntry{"c", "   ", {"--x"}}));
  EXPECT_EQ(agent_entry(prefs, "pi"), AgentEntry{});

  prefs.workdir = " /srv/work ";
  EXPECT_EQ(agent_workdir(prefs, "codex"), "/srv/work");
  prefs.entries["codex"].workdir = " /own ";
  EXPECT_EQ(agent_workdir(prefs, "codex"), "/own");
  prefs = {};
  {
    testing::ScopedEnv home("HOME", "/home/h");
    EXPECT_EQ(agent_workdir(prefs, "codex"), "/home/h");
  }
  testing::ScopedEnv home("HOME", std::nullopt);
  {
    testing::ScopedEnv profile("USERPROFILE", "/profile");
    EXPECT_EQ(agent_workdir(prefs, "codex"), "/profile");
  }
  testing::ScopedEnv profile("USERPROFILE", std::nullopt);
  EXPECT_EQ(agent_workdir(prefs, "codex"), "/");
}

}  // namespace
}  // namespace nelvo::llm::agents
