#include "listen/answer.hpp"

#include <gtest/gtest.h>

#include "shell/headless/headless_shell.hpp"

namespace nelvo::listen {
namespace {

TEST(AnswerRecord, InitialJsonAndEmitter) {
  AnswerRecord record;
  EXPECT_EQ(listen_answer_to_json(record.answer).dump(),
            R"({"session_id":null,"run":0,"revision":0,"state":"idle","question":"","response":"","provider":null,)"
            R"("model":null,"error":null,"queued":false,"image_count":0})");
  ListenAnswer streaming;
  streaming.session_id = 7;
  streaming.state = "streaming";
  streaming.provider = "compatible";
  streaming.model = "interview";
  streaming.response = "line one\n\"two\"";
  shell::headless::HeadlessShell shell;
  ASSERT_TRUE(emit_listen_answer(shell, streaming));
  auto sent = shell.events_named("listen:answer");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].label, "bar");
  EXPECT_EQ(sent[0].text, listen_answer_to_json(streaming).dump());
  EXPECT_EQ(sent[0].payload["error"], nullptr);
}

TEST(AnswerRecord, ResetsKeepTheRunAndRaiseTheRevision) {
  AnswerRecord record;
  record.answer.run = 3;
  record.answer.revision = 9;
  record.answer.state = "done";
  record.answer.response = "old";
  record.running = true;
  record.queued_text = "q";
  record.screenshots.push_back({"a.jpg", {0xFF}});
  record.auto_last = Stamped{"x", std::chrono::steady_clock::now()};
  reset_answer(record, 42);
  EXPECT_EQ(record.answer.session_id, 42);
  EXPECT_EQ(record.answer.run, 3u);
  EXPECT_EQ(record.answer.revision, 10u);
  EXPECT_EQ(record.answer.state, "idle");
  EXPECT_TRUE(record.answer.response.empty());
  EXPECT_FALSE(record.running);
  EXPECT_TRUE(record.queued_text.empty() && record.screenshots.empty() && !record.auto_last);
  // listen_reset's form: no session, run and revision one higher each.
  reset_answer_detached(record);
  reset_answer_detached(record);
  EXPECT_EQ(record.answer.session_id, std::nullopt);
  EXPECT_EQ(record.answer.run, 5u);
  EXPECT_EQ(record.answer.revision, 12u);
}

TEST(AnswerRecord, CancelStopsOnlyItsSession) {
  struct Case {
    const char* name;
    bool running;
    std::string state;
    int64_t session;
    std::optional<std::string> after;  // nothing: not this session's record
  } cases[] = {
      {"running", true, "streaming", 5, "cancelled"},
      {"finished", false, "done", 5, "done"},
      {"never answered", false, "idle", 5, "idle"},
      {"another session", true, "streaming", 6, std::nullopt},
  };
  for (const auto& c : cases) {
    AnswerRecord record;
    reset_answer(record, 5);
    record.running = c.running;
    record.answer.state = c.state;
    record.queued_text = "queued";
    record.answer.queued = c.running;
    record.auto_pending = Stamped{"pending", std::chrono::steady_clock::now()};
    auto before = record.answer.revision;
    auto copy = answer::cancel_answer(record, c.session);
    if (!c.after) {
      EXPECT_FALSE(copy) << c.name;
      EXPECT_EQ(record.answer.revision, before) << c.name;
      EXPECT_TRUE(record.running) << c.name;
      continue;
    }
    ASSERT_TRUE(copy) << c.name;
    EXPECT_EQ(copy->state, *c.after) << c.name;
    EXPECT_EQ(copy->revision, before + 1) << c.name;
    EXPECT_FALSE(copy->queued) << c.name;
    EXPECT_FALSE(record.running) << c.name;
    EXPECT_TRUE(record.queued_text.empty()) << c.name;
    EXPECT_FALSE(record.auto_pending) << c.name;
    EXPECT_EQ(*copy, record.answer) << c.name;
  }
}

}  // namespace
}  // namespace nelvo::listen
