#include "start_resume.hpp"

#include <gtest/gtest.h>

#include <future>
#include <stdexcept>

#include "shell/headless/headless_shell.hpp"

namespace nelvo::start_resume {
namespace {

using namespace std::chrono_literals;

// A resume that answers only when the test lets it.
struct HeldResume {
  std::promise<Answer> answer;
  std::shared_future<Answer> given = answer.get_future().share();
  std::atomic<int> runs{0};
  Resume fn() {
    return [this](const base::CancellationToken&) {
      ++runs;
      return given.get();
    };
  }
};

struct Fixture {
  shell::headless::HeadlessShell shell;
  base::WorkGroup work;
  StartResume resume;
  std::vector<std::string> ran;
  // Keeps a job that records `name` when it runs.
  bool keep(const std::string& name) {
    return resume.defer([this, name] { ran.push_back(name); });
  }
  ~Fixture() { EXPECT_TRUE(work.close(5s)) << "the start's resume was still running"; }
};

TEST(StartResume, WithoutAStoredTokenNothingWaits) {
  Fixture f;
  f.resume.begin(f.shell, f.work, {});
  EXPECT_FALSE(f.resume.resuming());
  EXPECT_FALSE(f.keep("link"));
  EXPECT_FALSE(f.resume.take_answer(base::never_cancelled())) << "no answer to hand out: the caller asks itself";
  EXPECT_TRUE(f.work.idle());
}

// The resume runs once, at set-up; what was kept runs in order on the main
// thread once its answer is in, and nothing is kept after that. A failed page
// load ends the state as well, and the answer then ends nothing more.
TEST(StartResume, WhatWaitsRunsInOrderOnTheMainThreadAtTheAnswer) {
  for (bool page_failed : {false, true}) {
    Fixture f;
    HeldResume held;
    f.resume.begin(f.shell, f.work, held.fn());
    ASSERT_TRUE(f.resume.resuming());
    EXPECT_TRUE(f.keep("reveal"));
    EXPECT_TRUE(f.keep("link"));
    EXPECT_TRUE(f.keep("reopen"));
    EXPECT_EQ(f.shell.drain(), 0u);
    if (page_failed) f.resume.end();
    held.answer.set_value(shell::Json{{"logged_in", true}});
    auto answer = f.resume.take_answer(base::never_cancelled());
    ASSERT_TRUE(answer && *answer) << page_failed;
    EXPECT_FALSE(f.resume.resuming());
    EXPECT_FALSE(f.keep("late"));
    f.resume.end();
    EXPECT_EQ(f.shell.drain(), 1u) << page_failed;
    EXPECT_EQ(f.ran, (std::vector<std::string>{"reveal", "link", "reopen"})) << page_failed;
    EXPECT_EQ(held.runs.load(), 1);
  }
}

// The first caller gets the start's answer, whether it comes before the
// answer (and waits) or after; by then what waited for the end is posted.
// Every later caller gets nothing and asks the service itself.
TEST(StartResume, TheAnswerGoesToTheFirstCallerOnly) {
  struct Case {
    const char* name;
    bool call_first;
    Answer answer;
  } cases[] = {{"waits, success", true, shell::Json{{"logged_in", true}}},
               {"waits, failure", true, base::err("暂时无法验证账号，请稍后重试")},
               {"already come", false, shell::Json{{"logged_in", false}}}};
  for (const auto& c : cases) {
    Fixture f;
    HeldResume held;
    f.resume.begin(f.shell, f.work, held.fn());
    ASSERT_TRUE(f.keep("reveal"));
    std::future<std::optional<Answer>> taken;
    if (c.call_first) {
      taken = std::async(std::launch::async, [&] { return f.resume.take_answer(base::never_cancelled()); });
      EXPECT_EQ(taken.wait_for(50ms), std::future_status::timeout) << c.name << ": answered before the resume did";
      held.answer.set_value(c.answer);
    } else {
      held.answer.set_value(c.answer);
      ASSERT_TRUE(f.shell.wait_job(10s)) << c.name;
      taken = std::async(std::launch::deferred, [&] { return f.resume.take_answer(base::never_cancelled()); });
    }
    auto got = taken.get();
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(got->has_value(), c.answer.has_value()) << c.name;
    if (c.answer) EXPECT_EQ(**got, *c.answer) << c.name;
    if (!c.answer) EXPECT_EQ(got->error(), c.answer.error()) << c.name;
    EXPECT_EQ(f.shell.drain(), 1u) << c.name << ": the kept reveal was not posted before the answer";
    EXPECT_FALSE(f.resume.take_answer(base::never_cancelled())) << c.name << ": handed out twice";
    EXPECT_EQ(held.runs.load(), 1) << c.name;
  }
}

// A caller whose call ends (the program exits) stops waiting; the resume goes
// on and still ends the state. One that throws still answers and ends it.
TEST(StartResume, AWaitEndsWithTheCallAndAThrowingResumeStillAnswers) {
  {
    Fixture f;
    HeldResume held;
    f.resume.begin(f.shell, f.work, held.fn());
    base::CancellationToken call;
    auto taken = std::async(std::launch::async, [&] { return f.resume.take_answer(call); });
    call.cancel();
    auto got = taken.get();
    ASSERT_TRUE(got && !*got);
    EXPECT_EQ(got->error(), "The program is closing.");
    EXPECT_TRUE(f.resume.resuming());
    held.answer.set_value(shell::Json::object());
    ASSERT_TRUE(f.work.close(5s));
    EXPECT_FALSE(f.resume.resuming());
  }
  Fixture f;
  f.resume.begin(f.shell, f.work, [](const base::CancellationToken&) -> Answer { throw std::runtime_error("boom"); });
  auto got = f.resume.take_answer(base::never_cancelled());
  ASSERT_TRUE(got && !*got);
  EXPECT_NE(got->error().find("boom"), std::string::npos) << got->error();
  EXPECT_FALSE(f.resume.resuming());
}

}  // namespace
}  // namespace nelvo::start_resume
