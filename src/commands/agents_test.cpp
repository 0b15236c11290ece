#include "commands/agents.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include <unistd.h>

#include <mutex>
#include <nlohmann/json.hpp>

#include "base/fs.hpp"
#include "shell/headless/headless_shell.hpp"
#include "support/child.hpp"

namespace nelvo::commands::agents {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kStub = std::string(NELVO_SOURCE_DIR) + "/tests/support/bin/agent-stub";

TEST(AgentsProbe, VersionFromOutput) {
  EXPECT_EQ(version_from_output("\n \n  2.1.0  \n3.0\n"), "2.1.0");
  EXPECT_EQ(version_from_output(std::string(100, 'v')), std::string(80, 'v'));
  EXPECT_EQ(version_from_output(std::string(90, '\xff')).size(), 80u * 3);  // U+FFFD counts as one character
  EXPECT_EQ(version_from_output(" \n\t\n"), "");
}

class AgentsProbeStub : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const auto& r : llm::agents::agent_specs()) fs::create_symlink(kStub, bin_ / r.program);
  }
  void play(const std::string& program, const std::string& what, const std::string& bytes) {
    ASSERT_TRUE(base::write_atomic(fs::path(record_.path()) / (program + ".probe." + what), bytes));
  }
  std::string probe(const std::string& program, base::Duration limit = kProbeLimit) {
    for (const auto& r : llm::agents::agent_specs()) {
      if (r.program == program) return probe_version((bin_ / program).string(), r, "/only/this", limit);
    }
    return "<no row>";
  }
  testing::TempDir bin_, record_;
  testing::ScopedEnv stub_dir_{"STUB_DIR", record_.path()};
};

TEST_F(AgentsProbeStub, ProbeVersion) {
  play("claude", "out", "\n\n  2.1.0  \n");
  EXPECT_EQ(probe("claude"), "2.1.0");
  auto path = base::read_file(fs::path(record_.path()) / "claude" / "probe.path");
  EXPECT_EQ(path.value_or(""), "/only/this");

  play("devin", "out", "Logged in as someone\n");
  EXPECT_EQ(probe("devin"), "Logged in as someone");
  EXPECT_EQ(base::read_file(fs::path(record_.path()) / "devin" / "probe.argv").value_or(""), "auth\nstatus\n");

  play("codex", "out", "1.0\n");
  play("codex", "exit", "1");
  EXPECT_EQ(probe("codex"), "");

  play("pi", "out", "1.0\n");
  play("pi", "sleep", "30");
  EXPECT_EQ(probe("pi", 200ms), "");

  EXPECT_EQ(probe_version(bin_.path() + "/missing", llm::agents::agent_specs()[0], "/x"), "");
}

// Restores the working directory at the end of the test.
class ScopedCwd {
 public:
  explicit ScopedCwd(const std::string& dir) : old_(fs::current_path()) { fs::current_path(dir); }
  ~ScopedCwd() { fs::current_path(old_); }

 private:
  fs::path old_;
};

TEST_F(AgentsProbeStub, StatusOfAllSixInOrder) {
  // opencode lies only in the current directory and a relative PATH entry: never found.
  fs::remove(bin_ / "opencode");
  testing::TempDir here;
  fs::create_directory(here / "rel");
  fs::create_symlink(kStub, here / "opencode");
  fs::create_symlink(kStub, here / "rel" / "opencode");
  ScopedCwd cwd(here.path());
  // pi is found through its configured command, which need not be on PATH.
  testing::TempDir elsewhere;
  fs::create_symlink(kStub, elsewhere / "my-pi");

  play("claude", "out", "claude 2.1.0\n");
  play("codex", "out", "codex 1.0\n");
  play("codex", "exit", "1");
  play("gemini", "out", "0.9\n");
  play("gemini", "sleep", "30");
  play("devin", "out", "\nLogged in\n");
  play("my-pi", "out", "pi 3\n");

  llm::AgentPrefs prefs;
  prefs.workdir = " /shared ";
  prefs.entries["pi"] = {"  " + (elsewhere / "my-pi").string() + " ", "/pi-work", {}};
  const std::string path = "rel::" + bin_.path();
  auto statuses = probe_all_agents(prefs, path, 1s);
  const auto& rows = llm::agents::agent_specs();
  std::vector<AgentStatus> expected = {
      {"claude-code", true, (bin_ / "claude").string(), "claude 2.1.0", rows[0].sign_in_hint, "/shared"},
      {"codex", true, (bin_ / "codex").string(), "", rows[1].sign_in_hint, "/shared"},
      {"opencode", false, "", "", rows[2].sign_in_hint, "/shared"},
      {"gemini-cli", true, (bin_ / "gemini").string(), "", rows[3].sign_in_hint, "/shared"},
      {"devin", true, (bin_ / "devin").string(), "Logged in", rows[4].sign_in_hint, "/shared"},
      {"pi", true, (elsewhere / "my-pi").string(), "pi 3", rows[5].sign_in_hint, "/pi-work"},
  };
  EXPECT_EQ(statuses, expected);
  EXPECT_FALSE(fs::exists(fs::path(record_.path()) / "opencode"));

  // The command answers the list and starts refreshes for the installed agents;
  // the start-up task announces the same list.
  play("gemini", "sleep", "0");
  std::mutex m;
  std::vector<std::string> refreshed;
  auto spawn_refresh = [&](const std::string& id) {
    std::lock_guard lock(m);
    refreshed.push_back(id);
  };
  auto answer = nlohmann::json::parse(agents_status(prefs, path, spawn_refresh));
  ASSERT_EQ(answer.size(), 6u);
  EXPECT_EQ(answer[3]["version"], "0.9");
  EXPECT_EQ(refreshed, (std::vector<std::string>{"claude-code", "codex", "gemini-cli", "devin", "pi"}));

  shell::headless::HeadlessShell shell;
  refreshed.clear();
  refresh_agents_status(shell, prefs, path, spawn_refresh);
  auto events = shell.events_named("agents:status");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(events[0].label.empty());
  EXPECT_EQ(nlohmann::json::parse(events[0].text.empty() ? events[0].payload.dump() : events[0].text), answer);
  EXPECT_EQ(refreshed.size(), 5u);
}

TEST(AgentsStatusJson, KeysInOrder) {
  std::vector<AgentStatus> list = {{"codex", true, "/bin/codex", "1.0", "run `codex login` to sign in", "/home/u"},
                                   {"pi", false, "", "", "run `pi` once to sign in", "/"}};
  EXPECT_EQ(agent_statuses_json(list),
            "[{\"id\":\"codex\",\"installed\":true,\"resolved_path\":\"/bin/codex\",\"version\":\"1.0\","
            "\"auth_hint\":\"run `codex login` to sign in\",\"workdir\":\"/home/u\"},"
            "{\"id\":\"pi\",\"installed\":false,\"resolved_path\":\"\",\"version\":\"\","
            "\"auth_hint\":\"run `pi` once to sign in\",\"workdir\":\"/\"}]");
  EXPECT_EQ(agent_statuses_json({}), "[]");
}

}  // namespace
}  // namespace nelvo::commands::agents
