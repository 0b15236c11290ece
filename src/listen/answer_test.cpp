#include "listen/answer.hpp"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "base/text.hpp"
#include "shell/headless/headless_shell.hpp"
#include "support/answer_fixture.hpp"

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

std::string reference_text(const ListenAnswer& a) {
  return listen_answer_to_json(a).dump(-1, ' ', false, shell::Json::error_handler_t::replace);
}

TEST(AnswerRecord, TextIsTheJsonFormByteForByte) {
  ListenAnswer initial;
  ListenAnswer streaming;
  streaming.session_id = -3;
  streaming.run = UINT64_MAX;
  streaming.revision = 1'000'000'007;
  streaming.state = "streaming";
  streaming.question = "预算 \"Q3\"\n\t怎么排？\x01\x7f";
  streaming.response = "第一点：\\path\r\n\xF0\x9F\x98\x80";
  streaming.provider = "compatible";
  streaming.model = "interview";
  streaming.queued = true;
  streaming.image_count = 3;
  ListenAnswer broken = streaming;  // ill-formed UTF-8 from a provider becomes U+FFFD
  broken.state = "error";
  broken.response = "cut \xE4\xB8";
  broken.error = "\xFF失败，已保留收到的内容";
  broken.model = "";
  for (const auto& a : {initial, streaming, broken})
    EXPECT_EQ(listen_answer_text(a), reference_text(a)) << reference_text(a);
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

using testing::AnswerFixture;
using testing::chat_pieces;
using testing::wait_until;
using namespace std::chrono_literals;

TEST(AnswerRuns, QueueJoinsAndCutsQuestions) {
  AnswerRecord r;
  reset_answer(r, 5);
  EXPECT_EQ(answer::accept_question(r, 6, "other session"), std::nullopt);
  EXPECT_EQ(answer::accept_question(r, 5, " \n "), std::nullopt);
  EXPECT_FALSE(r.running);
  r.auto_pending = Stamped{"held", std::chrono::steady_clock::now()};
  EXPECT_EQ(answer::accept_question(r, 5, "  first  "), 1u);
  EXPECT_EQ(r.answer.question, "first");
  EXPECT_FALSE(r.auto_pending);
  const uint64_t rev = r.answer.revision;
  EXPECT_EQ(answer::accept_question(r, 5, "A"), std::nullopt);
  EXPECT_EQ(answer::accept_question(r, 5, "A"), std::nullopt);  // the same text alone is kept once
  EXPECT_EQ(r.queued_text, "A");
  EXPECT_EQ(answer::accept_question(r, 5, "B"), std::nullopt);
  EXPECT_EQ(r.queued_text, "A B");
  EXPECT_TRUE(r.answer.queued);
  EXPECT_EQ(r.answer.revision, rev + 3);
  // Whole characters drop from the front past 12,000.
  std::string long_text;
  for (int i = 0; i < 12'001; ++i) long_text += "问";
  answer::accept_question(r, 5, long_text);
  EXPECT_EQ(base::text::code_point_count(r.queued_text), 12'000u);
  EXPECT_TRUE(r.queued_text.starts_with("问"));
  EXPECT_EQ(answer::begin_run(r, "ab" + long_text), 2u);
  EXPECT_EQ(base::text::code_point_count(r.answer.question), 12'000u);
}

// A session-4 runtime whose events reach `shell`.
std::shared_ptr<ListenRuntime> sink_runtime(shell::headless::HeadlessShell& shell) {
  auto rt = std::make_shared<ListenRuntime>();
  rt->answer = std::make_shared<SharedAnswer>();
  rt->status = std::make_shared<SharedStatus>();
  rt->session_id = 4;
  rt->events = make_event_sink(AppHandle{&shell, rt->status, [] {}});
  return rt;
}

// Every piece publishes the whole record as it is after that piece, also the
// members that change between pieces (a question queued, a piece that ends
// inside a character and the one that completes it).
TEST(AnswerRuns, SinkPublishesTheWholeRecordPerPiece) {
  shell::headless::HeadlessShell shell;
  auto rt = sink_runtime(shell);
  uint64_t run = 0;
  {
    std::lock_guard lock(rt->answer->m);
    AnswerRecord& r = rt->answer->record;
    reset_answer(r, 4);
    run = *answer::accept_question(r, 4, "问题 \"一\"\n");
    r.answer.provider = "compatible";
    r.answer.model = "m1";
  }
  auto sink = answer::stream_sink(*rt, run);
  const std::string pieces[] = {"Hello", " \"there\"\n", "中\xE6\x96", "\x87", "", "\\ end"};
  for (size_t i = 0; i < std::size(pieces); ++i) {
    if (i == 3) {
      ASSERT_TRUE(answer::request_answer(*rt, "next question", {}));
    }
    sink(pieces[i]);
    const ListenAnswer now = answer_snapshot(*rt->answer);
    auto sent = shell.events_named("listen:answer");
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.back().text, reference_text(now)) << "piece " << i;
  }
  const ListenAnswer last = answer_snapshot(*rt->answer);
  EXPECT_EQ(last.response, "Hello \"there\"\n中文\\ end");
  EXPECT_TRUE(last.queued);
  EXPECT_EQ(shell.events_named("listen:answer").size(), std::size(pieces) + 1);
  // A stopped run's sink publishes nothing more.
  {
    std::lock_guard lock(rt->answer->m);
    ASSERT_TRUE(answer::cancel_answer(rt->answer->record, 4));
  }
  sink("late");
  EXPECT_EQ(shell.events_named("listen:answer").size(), std::size(pieces) + 1);
  EXPECT_EQ(answer_snapshot(*rt->answer).response, last.response);
}

// Writers publish after they let go of the lock, so their copies may leave in
// either order; what the bar keeps, the copy with the highest revision, is
// the record as the last write left it, and every write went out once.
TEST(AnswerRuns, ConcurrentWritersPublishEveryRevisionOnce) {
  shell::headless::HeadlessShell shell;
  auto rt = sink_runtime(shell);
  uint64_t run = 0;
  uint64_t first = 0;
  {
    std::lock_guard lock(rt->answer->m);
    AnswerRecord& r = rt->answer->record;
    reset_answer(r, 4);
    run = *answer::accept_question(r, 4, "question");
    first = r.answer.revision;
  }
  constexpr int kPieces = 200;
  std::vector<std::thread> writers;
  for (int w = 0; w < 3; ++w) {
    writers.emplace_back([&rt, run, w] {
      auto sink = answer::stream_sink(*rt, run);
      for (int i = 0; i < kPieces; ++i) sink(std::to_string(w));
    });
  }
  writers.emplace_back([&rt] {
    for (int i = 0; i < kPieces; ++i) ASSERT_TRUE(answer::request_answer(*rt, "more " + std::to_string(i), {}));
  });
  for (auto& t : writers) t.join();
  const ListenAnswer last = answer_snapshot(*rt->answer);
  ASSERT_EQ(last.revision, first + 4 * kPieces);
  auto sent = shell.events_named("listen:answer");
  ASSERT_EQ(sent.size(), 4u * kPieces);
  std::set<uint64_t> revisions;
  const shell::headless::EmittedEvent* newest = &sent[0];
  for (const auto& e : sent) {
    revisions.insert(e.payload["revision"].get<uint64_t>());
    if (e.payload["revision"] > newest->payload["revision"]) newest = &e;
  }
  EXPECT_EQ(revisions.size(), sent.size());
  EXPECT_EQ(*revisions.begin(), first + 1);
  EXPECT_EQ(newest->text, reference_text(last));
}

TEST(AnswerRuns, ProductionLimits) {
  AnswerLimits limits;
  EXPECT_EQ(limits.reply_timeout, std::chrono::seconds(120));
  EXPECT_EQ(limits.flash_timeout, std::chrono::seconds(90));
  EXPECT_EQ(limits.stale_poll, std::chrono::milliseconds(40));
}

TEST(AnswerRuns, QuestionStreamsToDoneInOrder) {
  AnswerFixture f;
  auto reply = f.send("What is the plan?");
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ((*reply)["question"], "What is the plan?");
  ASSERT_TRUE(f.settled("done"));
  EXPECT_EQ(f.answer_states(), (std::vector<std::string>{"loading", "loading", "streaming", "streaming", "done"}));
  auto answers = f.answers();
  EXPECT_EQ(answers[0]["provider"], nullptr);
  EXPECT_EQ(answers[1]["provider"], "compatible");
  EXPECT_EQ(answers[1]["model"], "m1");
  EXPECT_EQ(answers[2]["response"], "Hello");
  EXPECT_EQ(answers[4]["response"], "Hello there");
  for (size_t i = 1; i < answers.size(); ++i) EXPECT_EQ(answers[i]["revision"], answers[i - 1]["revision"].get<uint64_t>() + 1);
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM messages WHERE role = 'user' AND content = 'What is the plan?'"), 1);
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM messages WHERE role = 'assistant' AND content = 'Hello there' AND "
                    "provider = 'compatible' AND model = 'm1'"),
            1);
}

TEST(AnswerRuns, QueuedQuestionRunsAfterTheFirst) {
  AnswerFixture f;
  f.latch.hold();
  ASSERT_TRUE(f.send("first"));
  ASSERT_TRUE(f.llm.wait_requests(1, 10s));
  auto rt = f.runtime();
  ASSERT_TRUE(answer::request_answer(*rt, "second", {}));
  ASSERT_TRUE(answer::request_answer(*rt, "third", {}));
  EXPECT_TRUE(f.answers().back()["queued"].get<bool>());
  // Screenshots are refused while an answer runs; the record stays as it was.
  const auto before = f.record();
  EXPECT_EQ(answer::request_answer(*rt, "shot", {Screenshot{"a.jpg", {0xFF, 0xD8, 0xFF}}}).error(),
            "当前回答尚未结束，请等待完成后发送截图");
  EXPECT_EQ(f.record(), before);
  f.latch.open();
  ASSERT_TRUE(wait_until([&] { return f.record().run == before.run + 1 && f.record().state == "done"; }));
  ASSERT_TRUE(f.settled("done"));
  auto last = f.record();
  EXPECT_EQ(last.question, "second third");
  EXPECT_EQ(last.image_count, 0u);
  EXPECT_FALSE(last.queued);
  EXPECT_EQ(f.chat_requests().size(), 2u);
}

// A reply that sends one piece and then holds its body open.
testing::Reply stalled_reply() {
  testing::Reply stalled = chat_pieces({"partial"});
  stalled.chunks.pop_back();  // no [DONE]: the body stays open
  stalled.stall = true;
  return stalled;
}

TEST(AnswerRuns, StopCancelsTheRequestAndDropsTheQueue) {
  AnswerFixture f;
  f.answer_with(stalled_reply());
  ASSERT_TRUE(f.send("first"));
  ASSERT_TRUE(f.published("streaming"));
  ASSERT_TRUE(answer::request_answer(*f.runtime(), "queued one", {}));
  ASSERT_TRUE(f.invoke("listen_answer_stop"));
  auto stopped = f.record();
  EXPECT_EQ(stopped.state, "cancelled");
  EXPECT_FALSE(stopped.queued);
  EXPECT_EQ(stopped.response, "partial");
  const size_t published = f.answers().size();
  // The server still holds the body open: only a cancelled request lets the run's thread end.
  ASSERT_TRUE(wait_until([&] { return f.live->load() == 0; })) << "the request was not cancelled";
  f.llm.release();
  EXPECT_EQ(f.answers().size(), published);
  EXPECT_EQ(f.answers().back()["state"], "cancelled");
  EXPECT_EQ(f.chat_requests().size(), 1u);
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM messages WHERE role = 'assistant'"), 0);
  // A stop with nothing running keeps the state and still raises the revision.
  ASSERT_TRUE(f.invoke("listen_answer_stop"));
  EXPECT_EQ(f.record().state, "cancelled");
  EXPECT_EQ(f.record().revision, stopped.revision + 1);
}

// What a provider still delivers for a stopped run, a piece or its end, changes nothing.
TEST(AnswerRuns, LatePiecesOfAStoppedRunChangeNothing) {
  AnswerFixture f;
  f.answer_with(stalled_reply());
  ASSERT_TRUE(f.send("first"));
  ASSERT_TRUE(f.published("streaming"));
  auto rt = f.runtime();
  const uint64_t run = f.record().run;
  auto provider_sink = answer::stream_sink(*rt, run);
  ASSERT_TRUE(f.invoke("listen_answer_stop"));
  const auto stopped = f.record();
  const size_t published = f.answers().size();
  provider_sink(" late");
  answer::finish_run(*rt, run, std::string("partial late"));
  EXPECT_EQ(f.record(), stopped);
  EXPECT_EQ(f.answers().size(), published);
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM messages WHERE role = 'assistant'"), 0);
}

TEST(AnswerRuns, EndedSessionsAndUnstartableThreads) {
  AnswerFixture f;
  answer::set_thread_starter([](std::move_only_function<void()>) -> base::Result<void> { return base::err("EAGAIN"); });
  ASSERT_TRUE(f.send("first"));
  auto failed = f.record();
  EXPECT_EQ(failed.state, "error");
  EXPECT_EQ(failed.error, "无法启动语音回答，请重新开启语音");
  EXPECT_FALSE(f.running());
  EXPECT_EQ(f.answer_states(), (std::vector<std::string>{"loading", "error"}));
  auto rt = f.runtime();
  rt->ended->store(true);
  EXPECT_EQ(answer::request_answer(*rt, "late", {}).error(), "语音会话已结束");
}

}  // namespace
}  // namespace nelvo::listen
