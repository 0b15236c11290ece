#include <signal.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include "llm/agents/models.hpp"
#include "support/child.hpp"

namespace nelvo::llm::agents::models {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kStub = std::string(NELVO_SOURCE_DIR) + "/tests/support/bin/list-models";

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void put(const fs::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary);
  out << bytes;
}

bool pid_gone(int pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// Waits for the stub to write its pid.
int wait_pid(const fs::path& pidfile) {
  for (int i = 0; i < 1000 && !fs::exists(pidfile); ++i) base::sleep_for(5ms);
  return std::stoi(slurp(pidfile));
}

struct ModelListRunner : ::testing::Test {
  testing::TempDir dir;
  ListRun run{kStub, {"debug", "models"}, "/opt/agent-bin:/usr/bin", dir.path(), 10s};
};

TEST_F(ModelListRunner, PassesExactArgvPathAndCwd) {
  testing::ScopedEnv record("STUB_RECORD", (dir / "record").string());
  testing::ScopedEnv out("STUB_STDOUT", (dir / "out").string());
  testing::ScopedEnv mixed("Path", "/mixed/case");
  put(dir / "out", "{\"models\":[]}\n");
  run.args = {"models", "list", "--format", "json"};
  auto outcome = run_program(run);
  ASSERT_EQ(outcome.kind, ListRunOutcome::Kind::Exited);
  EXPECT_EQ(outcome.exit_code, 0);
  EXPECT_EQ(outcome.out, "{\"models\":[]}\n");
  EXPECT_EQ(outcome.program, kStub);
  EXPECT_EQ(outcome.workdir, dir.path());
  EXPECT_EQ(slurp(dir / "record"), "arg:models\narg:list\narg:--format\narg:json\ncwd:" + dir.path() +
                                       "\nenv:PATH=/opt/agent-bin:/usr/bin\n");
}

TEST_F(ModelListRunner, ReportsExitCodeWithOutput) {
  testing::ScopedEnv out("STUB_STDOUT", (dir / "out").string());
  testing::ScopedEnv code("STUB_EXIT", "1");
  put(dir / "out", "a\nb\n");
  auto outcome = run_program(run);
  ASSERT_EQ(outcome.kind, ListRunOutcome::Kind::Exited);
  EXPECT_EQ(outcome.exit_code, 1);
  EXPECT_EQ(outcome.out, "a\nb\n");
  EXPECT_FALSE(outcome.exited_ok());
}

TEST_F(ModelListRunner, KeepsMegabytesOfStderr) {
  testing::ScopedEnv err("STUB_STDERR", (dir / "err").string());
  testing::ScopedEnv out("STUB_STDOUT", (dir / "out").string());
  std::string big(5 * 1024 * 1024, 'e');
  big.back() = '!';
  put(dir / "err", big);
  put(dir / "out", "x\n");
  auto outcome = run_program(run);
  ASSERT_EQ(outcome.kind, ListRunOutcome::Kind::Exited);
  EXPECT_EQ(outcome.err.size(), big.size());
  EXPECT_EQ(outcome.err, big);
  EXPECT_EQ(outcome.out, "x\n");
}

TEST_F(ModelListRunner, FailsForMissingCwdAndUnrunnableProgram) {
  run.workdir = (dir / "missing").string();
  auto outcome = run_program(run);
  EXPECT_EQ(outcome.kind, ListRunOutcome::Kind::Failed);
  EXPECT_EQ(outcome.workdir, run.workdir);

  put(dir / "plain", "not a program");
  run = ListRun{(dir / "plain").string(), {}, "/usr/bin", dir.path(), 10s};
  EXPECT_EQ(run_program(run).kind, ListRunOutcome::Kind::Failed);
}

TEST_F(ModelListRunner, KillsAHangAtTheLimit) {
  testing::ScopedEnv hang("STUB_HANG", "1");
  testing::ScopedEnv pidfile("STUB_PIDFILE", (dir / "pid").string());
  testing::ScopedEnv out("STUB_STDOUT", (dir / "out").string());
  put(dir / "out", "partial\n");
  run.timeout = 1500ms;
  auto outcome = run_program(run);
  EXPECT_EQ(outcome.kind, ListRunOutcome::Kind::Failed);
  EXPECT_TRUE(outcome.out.empty());
  EXPECT_TRUE(pid_gone(wait_pid(dir / "pid")));
  EXPECT_EQ(LIST_COMMAND_TIMEOUT, std::chrono::seconds(30));
}

TEST_F(ModelListRunner, KillsTheChildWhenAbandoned) {
  testing::ScopedEnv hang("STUB_HANG", "1");
  testing::ScopedEnv pidfile("STUB_PIDFILE", (dir / "pid").string());
  auto task = base::spawn([this](const base::CancellationToken& token) { return run_program(run, token); });
  int pid = wait_pid(dir / "pid");
  task.abort();
  auto outcome = task.join_for(10s);
  ASSERT_TRUE(outcome.has_value());
  ASSERT_TRUE(outcome->has_value());
  EXPECT_EQ((*outcome)->kind, ListRunOutcome::Kind::Failed);
  EXPECT_TRUE(pid_gone(pid));
}

}  // namespace
}  // namespace nelvo::llm::agents::models
