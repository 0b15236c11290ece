#include "commands/agents.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/fs.hpp"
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
