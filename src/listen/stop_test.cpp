#include "listen/stop.hpp"

#include <gtest/gtest.h>

#include "lib/voice_service.hpp"
#include "support/listen_fixture.hpp"

namespace nelvo::listen {
namespace {

using testing::ListenFixture;
using testing::wait_until;

// An answer of the session in progress, as an answer run leaves it.
void answering(ListenFixture& f) {
  auto& record = f.s->listen->answer->record;
  std::lock_guard lock(f.s->listen->answer->m);
  record.running = true;
  record.answer.state = "streaming";
  record.answer.run = 4;
  record.queued_text = "later";
  record.answer.queued = true;
}

TEST(ListenStop, NothingRunningStillClearsAnError) {
  ListenFixture f;
  f.s->listen->status->value.state = "error";
  f.s->listen->status->value.error = StatusError{"boom", false};
  auto r = f.invoke("listen_stop");
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->is_null());
  EXPECT_EQ(f.status(), ListenStatus{});
  EXPECT_EQ(f.event_names(), std::vector<std::string>{"listen:state"});
}

// Cancelled answer, the stored pending turn, then the idle state; the other
// party's pending question starts no answer.
TEST(ListenStop, PublishesAnswerThenTurnsThenState) {
  ListenFixture f;
  f.start();
  answering(f);
  f.fakes.providers[1]->segment(0, "what about the budget?", true, 1);
  ASSERT_TRUE(f.fakes.providers[1]->drained());
  f.clear_events();
  ASSERT_TRUE(f.invoke("listen_stop"));
  EXPECT_EQ(f.event_names(), (std::vector<std::string>{"listen:answer", "listen:turn", "listen:state"}));
  auto events = f.events();
  EXPECT_EQ(events[0].payload["state"], "cancelled");
  EXPECT_EQ(events[0].payload["queued"], false);
  EXPECT_EQ(events[1].payload["final"], true);
  EXPECT_EQ(events[1].payload["text"], "what about the budget?");
  EXPECT_EQ(events[2].payload["state"], "idle");
  EXPECT_EQ(f.status(), ListenStatus{});
  EXPECT_TRUE(f.s->listen->runtime->ended->load());
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM sessions WHERE ended_at IS NULL"), 0);
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM transcripts"), 1);
  EXPECT_FALSE(f.s->listen->answer->record.running);
  // Ending an ended row again changes nothing.
  auto ended = f.count("SELECT ended_at FROM sessions");
  ASSERT_TRUE(f.invoke("listen_stop"));
  EXPECT_EQ(f.count("SELECT ended_at FROM sessions"), ended);
}

// The microphone switch-off keeps the row open and the answer going; a later
// stop closes what it left.
TEST(ListenStop, MicrophoneStopThenStop) {
  ListenFixture f;
  f.start();
  answering(f);
  auto ids = f.s->listen->runtime->accurate->state.recordings[0].id;
  f.fakes.providers[0]->segment(0, "my point", false, 0);
  ASSERT_TRUE(f.fakes.providers[0]->drained());
  f.clear_events();
  ASSERT_TRUE(f.invoke("listen_microphone_stop"));
  EXPECT_EQ(f.event_names(), (std::vector<std::string>{"listen:turn", "listen:state"}));
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM sessions WHERE ended_at IS NULL"), 1);
  EXPECT_EQ(f.s->listen->answer->record.answer.state, "streaming");
  EXPECT_EQ(f.s->listen->runtime->accurate->state.recordings[0].id, ids);
  EXPECT_FALSE(f.s->listen->runtime->ended->load());

  f.clear_events();
  ASSERT_TRUE(f.invoke("listen_stop"));
  EXPECT_EQ(f.event_names(), (std::vector<std::string>{"listen:answer", "listen:state"}));
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM sessions WHERE ended_at IS NULL"), 0);
  EXPECT_NE(f.s->listen->runtime->accurate->state.recordings[0].id, ids);
}

TEST(ListenStop, ResetPublishesStateThenAFreshAnswerRecord) {
  ListenFixture f;
  f.start();
  auto before = answer_snapshot(*f.s->listen->answer);
  for (int i = 1; i <= 2; ++i) {
    f.clear_events();
    ASSERT_TRUE(f.invoke("listen_reset"));
    auto names = f.event_names();
    ASSERT_GE(names.size(), 2u);
    EXPECT_EQ(names[names.size() - 2], "listen:state");
    EXPECT_EQ(names.back(), "listen:answer");
    auto answer = f.events().back().payload;
    EXPECT_TRUE(answer["session_id"].is_null());
    EXPECT_EQ(answer["state"], "idle");
    EXPECT_EQ(answer["run"], before.run + i);
    // The first reset's stop also cancels the session's answer: one revision more, once.
    EXPECT_EQ(answer["revision"], before.revision + 1 + i);
    EXPECT_FALSE(f.s->listen->runtime);
  }
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM sessions WHERE ended_at IS NULL"), 0);
}

// The exit clean-up and the sign-out: generation raised, pending text stored,
// row ended, and no "listen:state".
TEST(ListenStop, ExitAndSignOutPublishNoState) {
  ListenFixture f;
  f.start();
  f.fakes.providers[1]->segment(0, "last words", true, 1);
  ASSERT_TRUE(f.fakes.providers[1]->drained());
  f.clear_events();
  lib::AppVoiceService voice(f.app.shell, f.app.managed);
  auto generation = f.s->listen->generation.load();
  voice.stop_listening();
  EXPECT_EQ(f.s->listen->generation.load(), generation + 1);
  EXPECT_EQ(f.event_names(), (std::vector<std::string>{"listen:answer", "listen:turn"}));
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM transcripts"), 1);
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM sessions WHERE ended_at IS NULL"), 0);
  EXPECT_EQ(f.status(), ListenStatus{});
}

}  // namespace
}  // namespace nelvo::listen
