#include "listen/pause.hpp"

#include <gtest/gtest.h>

#include "support/listen_fixture.hpp"

namespace nelvo::listen {
namespace {

using testing::ListenFixture;

// Moves the current pause's start back, as if `seconds` had passed.
void paused_for(ListenFixture& f, int64_t seconds) {
  std::lock_guard lock(f.s->listen->status->m);
  *f.s->listen->status->value.paused_since -= seconds;
}

TEST(ListenPause, PauseStoresPendingTextAndResumeCountsWholeSeconds) {
  ListenFixture f;
  f.start();
  f.fakes.providers[1]->segment(0, "a pending question?", true, 1);
  ASSERT_TRUE(f.fakes.providers[1]->drained());
  f.clear_events();
  ASSERT_TRUE(f.invoke("listen_pause"));
  EXPECT_EQ(f.event_names(), (std::vector<std::string>{"listen:turn", "listen:state"}));
  auto state = f.events().back().payload;
  EXPECT_EQ(state["state"], "paused");
  EXPECT_TRUE(state["paused_since"].is_number_integer());
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM transcripts"), 1);

  // A second pause publishes the status unchanged and keeps the first stamp.
  paused_for(f, 3);
  auto since = f.status().paused_since;
  f.clear_events();
  ASSERT_TRUE(f.invoke("listen_pause"));
  EXPECT_EQ(f.event_names(), std::vector<std::string>{"listen:state"});
  EXPECT_EQ(f.status().paused_since, since);

  ASSERT_TRUE(f.invoke("listen_resume"));
  EXPECT_EQ(f.status().paused_secs, 3);
  ASSERT_TRUE(f.invoke("listen_pause"));
  paused_for(f, 5);
  ASSERT_TRUE(f.invoke("listen_resume"));
  auto s = f.status();
  EXPECT_EQ(s.state, "listening");
  EXPECT_EQ(s.paused_secs, 8);
  EXPECT_FALSE(s.paused_since);
}

TEST(ListenPause, ResumeWithoutPausePublishesTheStatusUnchanged) {
  ListenFixture f;
  f.start();
  auto before = f.status();
  f.clear_events();
  ASSERT_TRUE(f.invoke("listen_resume"));
  EXPECT_EQ(f.event_names(), std::vector<std::string>{"listen:state"});
  EXPECT_EQ(f.status(), before);
}

TEST(ListenPause, WithoutASessionNothingHappens) {
  ListenFixture f;
  for (const char* command : {"listen_pause", "listen_resume"}) {
    auto r = f.invoke(command);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->is_null());
  }
  EXPECT_TRUE(f.events().empty());
}

// A wall clock set back during a pause lowers the total.
TEST(ListenPause, AClockSetBackGivesANegativePause) {
  ListenFixture f;
  f.start();
  ASSERT_TRUE(f.invoke("listen_pause"));
  {
    std::lock_guard lock(f.s->listen->status->m);
    *f.s->listen->status->value.paused_since += 4;
  }
  ASSERT_TRUE(f.invoke("listen_resume"));
  EXPECT_LE(f.status().paused_secs, -3);
}

TEST(ListenPause, MicrophoneStopWhilePausedLeavesNoPauseAndTheRowGoesOn) {
  ListenFixture f;
  auto first = f.start();
  ASSERT_TRUE(f.invoke("listen_pause"));
  paused_for(f, 2);
  ASSERT_TRUE(f.invoke("listen_microphone_stop"));
  EXPECT_EQ(f.status(), ListenStatus{});
  auto again = f.start();
  EXPECT_EQ(again["session_id"], first["session_id"]);
  EXPECT_EQ(again["paused_secs"], 0);
  EXPECT_TRUE(again["paused_since"].is_null());
}

}  // namespace
}  // namespace nelvo::listen
