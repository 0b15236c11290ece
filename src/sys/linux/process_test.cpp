#include "sys/process.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "support/child.hpp"

namespace nelvo::sys {
namespace {

using namespace std::chrono_literals;

const std::string kStubs = std::string(NELVO_SOURCE_DIR) + "/tests/support/bin";

ProcessSpec shell(std::string script) {
  ProcessSpec spec;
  spec.program = "/bin/sh";
  spec.args = {"-c", std::move(script)};
  spec.stdout_mode = Stdio::Pipe;
  spec.stderr_mode = Stdio::Pipe;
  return spec;
}

Output run(const ProcessSpec& spec) {
  auto p = Process::spawn(spec);
  EXPECT_TRUE(p) << p.error();
  auto out = collect(*p, 10s);
  EXPECT_TRUE(out) << out.error();
  return *out;
}

bool pid_gone(int pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// Waits on a pidfd (works for processes that are not our children).
bool exits_within(int pidfd, int ms) {
  pollfd fd{pidfd, POLLIN, 0};
  return ::poll(&fd, 1, ms) == 1;
}

TEST(Process, PassesArgvEnvCwdAndStdinWithoutAShell) {
  testing::TempDir dir;
  testing::ScopedEnv removed("NELVO_TEST_VAR", "parent value");
  ProcessSpec spec;
  spec.program = kStubs + "/report";
  spec.args = {"two words", "$(touch pwned)", "a;b", "", "'q'\"q\""};
  spec.env = {{"PATH", "/nowhere:/also-nowhere"}};
  spec.cwd = dir.path();
  spec.stdin_mode = Stdio::Pipe;
  spec.stdout_mode = Stdio::Pipe;
  auto p = Process::spawn(spec);
  ASSERT_TRUE(p) << p.error();
  auto in = p->take_stdin();
  ASSERT_TRUE(in);
  ASSERT_TRUE(in->write_all("line one\nline two\n"));
  in->close();
  auto out = collect(*p, 10s);
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->exit.state, IoState::Ok);
  EXPECT_EQ(out->exit.status, (ExitStatus{0, std::nullopt}));
  EXPECT_EQ(out->out,
            "arg:two words\narg:$(touch pwned)\narg:a;b\narg:\narg:'q'\"q\"\n"
            "cwd:" + std::filesystem::canonical(dir.path()).string() + "\n"
            "path:/nowhere:/also-nowhere\nvar:parent value\nstdin:line one\nstdin:line two\n");
  EXPECT_FALSE(std::filesystem::exists(dir / "pwned"));

  spec.env.clear();
  spec.unset_env = {"NELVO_TEST_VAR"};
  spec.stdin_mode = Stdio::Null;  // reads end at once
  EXPECT_NE(run(spec).out.find("var:unset\n"), std::string::npos);
  spec.inherit_env = false;
  spec.unset_env.clear();
  EXPECT_NE(run(spec).out.find("var:unset\n"), std::string::npos);
}

TEST(Process, ExitCodesAndSignals) {
  EXPECT_EQ(run(shell("exit 3")).exit.status, (ExitStatus{3, std::nullopt}));
  auto killed = run(shell("kill -TERM $$"));
  EXPECT_EQ(killed.exit.status, (ExitStatus{std::nullopt, SIGTERM}));
  EXPECT_FALSE(killed.exit.status.success());
  EXPECT_EQ(describe(killed.exit.status), "killed by signal 15");
  EXPECT_EQ(describe({2, std::nullopt}), "exit code 2");
}

TEST(Process, RefusesBareNamesAndReportsMissingPrograms) {
  ProcessSpec spec;
  spec.program = "sh";  // never looked up on PATH or in the current directory
  EXPECT_FALSE(Process::spawn(spec));
  spec.program = "/definitely/not/here";
  auto p = Process::spawn(spec);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error(), "No such file or directory");
}

TEST(Process, CollectsLargeOutputOnBothStreams) {
  // Far more than a pipe holds on each stream: reading one while the other
  // fills must not deadlock.
  auto out = run(shell("i=0; while [ $i -lt 4000 ]; do echo 0123456789012345678901234567890123456789012345678; "
                       "echo abcdefghijabcdefghijabcdefghijabcdefghijabcdefghi >&2; i=$((i+1)); done"));
  EXPECT_EQ(out.out.size(), 4000u * 50);
  EXPECT_EQ(out.err.size(), 4000u * 50);
}

TEST(Process, TimedWaitAndCancellationLeaveNoProcess) {
  auto p = Process::spawn(shell("sleep 30"));
  ASSERT_TRUE(p);
  int pid = p->pid();
  auto w = p->wait(50ms);
  ASSERT_TRUE(w);
  EXPECT_EQ(w->state, IoState::TimedOut);

  base::CancellationToken token;
  auto canceller = base::spawn([token] { token.cancel(); });
  w = p->wait(std::nullopt, token);
  ASSERT_TRUE(w);
  EXPECT_EQ(w->state, IoState::Cancelled);
  canceller.join();

  auto out = p->take_stdout();
  char buf[16];
  auto r = out->read(buf, token);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->state, IoState::Cancelled);

  auto timed = collect(*p, 50ms);
  ASSERT_TRUE(timed);
  EXPECT_EQ(timed->exit.state, IoState::TimedOut);
  EXPECT_TRUE(pid_gone(pid));
}

TEST(Process, DropKillsTheWholeGroup) {
  int leader = -1;
  int grandchild_fd = -1;
  {
    auto p = Process::spawn(shell("sleep 30 & echo $!; wait"));
    ASSERT_TRUE(p);
    leader = p->pid();
    auto out = p->take_stdout();
    std::string line;
    char buf[64];
    while (line.find('\n') == std::string::npos) {
      auto r = out->read(buf, base::never_cancelled(), 10s);
      ASSERT_TRUE(r && r->state == IoState::Ok && r->bytes > 0);
      line.append(buf, r->bytes);
    }
    int grandchild = std::stoi(line);
    grandchild_fd = static_cast<int>(::syscall(SYS_pidfd_open, grandchild, 0));
    ASSERT_GE(grandchild_fd, 0);
  }
  EXPECT_TRUE(pid_gone(leader));
  EXPECT_TRUE(exits_within(grandchild_fd, 10000));
  ::close(grandchild_fd);
}

// The leader's stdout line is the pid of a member it left running in its group.
int member_pid(Process& p) {
  auto out = p.take_stdout();
  std::string line;
  char buf[64];
  while (line.find('\n') == std::string::npos) {
    auto r = out->read(buf, base::never_cancelled(), 10s);
    if (!r || r->state != IoState::Ok || r->bytes == 0) return -1;
    line.append(buf, r->bytes);
  }
  return std::stoi(line);
}

TEST(Process, EndGroupKillsMembersThatOutliveTheLeader) {
  struct Case {
    const char* script;
    ExitStatus status;
  } cases[] = {
      {"sleep 30 & echo $!; exit 4", {4, std::nullopt}},      // the leader leaves in time
      {"sleep 30 & echo $!; wait", {std::nullopt, SIGKILL}},  // the leader hangs on
  };
  for (const auto& c : cases) {
    auto p = Process::spawn(shell(c.script));
    ASSERT_TRUE(p);
    int member = member_pid(*p);
    ASSERT_GT(member, 0);
    int member_fd = static_cast<int>(::syscall(SYS_pidfd_open, member, 0));
    ASSERT_GE(member_fd, 0);
    auto ended = p->end_group(c.status.code ? 5s : 200ms);
    ASSERT_TRUE(ended) << ended.error();
    EXPECT_EQ(*ended, c.status) << c.script;
    EXPECT_TRUE(pid_gone(p->pid()));
    EXPECT_TRUE(exits_within(member_fd, 10000));
    ::close(member_fd);
    // A second call only reports.
    EXPECT_EQ(p->end_group(0s).value(), c.status);
  }
}

TEST(Process, EndGroupCanAskWithSigtermBeforeItKills) {
  struct Case {
    const char* script;
    ExitStatus status;
  } cases[] = {
      {"trap 'exit 7' TERM; echo $$; while :; do sleep 1; done", {7, std::nullopt}},  // leaves when asked
      {"trap '' TERM; echo $$; while :; do sleep 1; done", {std::nullopt, SIGKILL}},  // does not
  };
  for (const auto& c : cases) {
    auto p = Process::spawn(shell(c.script));
    ASSERT_TRUE(p);
    ASSERT_GT(member_pid(*p), 0);  // the trap is set
    auto ended = p->end_group(0s, c.status.code ? 10s : 200ms);
    ASSERT_TRUE(ended) << ended.error();
    EXPECT_EQ(*ended, c.status) << c.script;
    EXPECT_TRUE(pid_gone(p->pid()));
  }
}

TEST(Process, WritingToAChildThatLeftFailsWithoutSigpipe) {
  ProcessSpec spec = shell("exit 0");
  spec.stdin_mode = Stdio::Pipe;
  auto p = Process::spawn(spec);
  ASSERT_TRUE(p);
  auto in = p->take_stdin();
  auto w = p->wait(10s);
  ASSERT_TRUE(w && w->state == IoState::Ok);
  auto written = in->write_all(std::string(1 << 20, 'x'));
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), "Broken pipe");
}

}  // namespace
}  // namespace nelvo::sys
