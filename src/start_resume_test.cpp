#include "start_resume.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "shell/headless/headless_shell.hpp"

namespace nelvo::start_resume {
namespace {

using namespace std::chrono_literals;

struct Fixture {
  shell::headless::HeadlessShell shell;
  base::WorkGroup work;
  StartResume resume;
  std::vector<std::string> ran;
  // Keeps a job that records `name` when it runs.
  bool keep(const std::string& name) {
    return resume.defer([this, name] { ran.push_back(name); });
  }
};

TEST(StartResume, WithoutAStoredTokenNothingWaits) {
  Fixture f;
  f.resume.begin(f.shell, f.work, false, 10ms);
  EXPECT_FALSE(f.resume.resuming());
  EXPECT_FALSE(f.keep("link"));
  EXPECT_TRUE(f.work.idle()) << "nothing waits for the start limit";
}

// Kept in order, run on the main thread once the answer is in; nothing is
// kept after the end, and a second end changes nothing.
TEST(StartResume, WhatWaitsRunsInOrderOnTheMainThreadAtTheEnd) {
  Fixture f;
  f.resume.begin(f.shell, f.work, true, 1h);
  ASSERT_TRUE(f.resume.resuming());
  f.resume.resume_started();
  EXPECT_TRUE(f.keep("reveal"));
  EXPECT_TRUE(f.keep("link"));
  EXPECT_TRUE(f.keep("reopen"));
  EXPECT_EQ(f.shell.drain(), 0u);
  f.resume.end();
  EXPECT_FALSE(f.resume.resuming());
  EXPECT_FALSE(f.keep("late"));
  f.resume.end();
  EXPECT_EQ(f.shell.drain(), 1u);
  EXPECT_EQ(f.ran, (std::vector<std::string>{"reveal", "link", "reopen"}));
  EXPECT_TRUE(f.work.close(5s));
}

// Without a resume begun within the limit the state ends by itself; a begun
// one holds it past the limit until its answer.
TEST(StartResume, TheStartLimitEndsOnlyAStartWithoutAResume) {
  Fixture idle;
  idle.resume.begin(idle.shell, idle.work, true, 20ms);
  ASSERT_TRUE(idle.keep("reveal"));
  ASSERT_TRUE(idle.shell.wait_job(10s)) << "the limit did not end the state";
  EXPECT_FALSE(idle.resume.resuming());
  idle.shell.drain();
  EXPECT_EQ(idle.ran, std::vector<std::string>{"reveal"});

  Fixture started;
  started.resume.begin(started.shell, started.work, true, 20ms);
  started.resume.resume_started();
  ASSERT_TRUE(started.keep("reveal"));
  // The limit's wait is over once its task has left the work.
  auto until = std::chrono::steady_clock::now() + 10s;
  while (!started.work.idle() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  ASSERT_TRUE(started.work.idle()) << "the limit's wait did not end";
  EXPECT_TRUE(started.resume.resuming());
  EXPECT_EQ(started.shell.drain(), 0u);
}

// At exit the limit's wait ends at once and ends nothing.
TEST(StartResume, ExitEndsTheWaitForTheLimit) {
  Fixture f;
  f.resume.begin(f.shell, f.work, true, 1h);
  EXPECT_TRUE(f.work.close(5s));
  EXPECT_TRUE(f.resume.resuming());
}

}  // namespace
}  // namespace nelvo::start_resume
