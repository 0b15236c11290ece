#include "listen/events.hpp"

#include <gtest/gtest.h>

#include "shell/headless/headless_shell.hpp"

namespace nelvo::listen {
namespace {

TEST(ListenEvents, PayloadsKeepTheirKeyOrder) {
  shell::headless::HeadlessShell shell;
  int tray = 0;
  auto status = std::make_shared<SharedStatus>();
  auto sink = make_event_sink({&shell, status, [&] { ++tray; }});
  sink(ListenTurn{std::nullopt, kMicrophone, std::nullopt, "a \"b\" \\ c\nd", -5, 3, false});
  sink(ListenSummary{3, "short", {"one", "two"}, {}, std::nullopt});
  ListenAnswer answer;
  answer.run = 2;
  sink(answer);
  auto events = shell.events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].event, "listen:turn");
  EXPECT_EQ(events[0].text, R"({"audio_start_ms":null,"speaker":"me","speaker_idx":null,"text":"a \"b\" \\ c\nd",)"
                            R"("ts":-5,"session_id":3,"final":false})");
  EXPECT_EQ(events[1].event, "listen:summary");
  EXPECT_EQ(events[1].text, R"({"session_id":3,"tldr":"short","bullets":["one","two"],"follow_ups":[],"topic":null})");
  EXPECT_EQ(events[2].event, "listen:answer");
  EXPECT_EQ(events[2].payload["run"], 2);
  for (const auto& e : events) EXPECT_EQ(e.label, "bar");
  EXPECT_EQ(tray, 0);
}

// An error goes out first, then the status as it is at that moment.
TEST(ListenEvents, AnErrorIsFollowedByTheCurrentStatus) {
  shell::headless::HeadlessShell shell;
  int tray = 0;
  auto status = std::make_shared<SharedStatus>();
  status->value.state = "error";
  status->value.error = StatusError{"The microphone stopped working", false};
  emit_event({&shell, status, [&] { ++tray; }}, StatusError{"The microphone stopped working", false});
  auto events = shell.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].event, "listen:error");
  EXPECT_EQ(events[0].text, R"({"message":"The microphone stopped working","needs_setup":false})");
  EXPECT_EQ(events[1].event, "listen:state");
  EXPECT_EQ(events[1].text, listen_state_payload(status->value).dump());
  EXPECT_EQ(tray, 1);
}

TEST(ListenEvents, InvalidTextIsSentReplacedNotDropped) {
  shell::headless::HeadlessShell shell;
  emit_event({&shell, nullptr, nullptr}, ListenTurn{1, kSystemAudio, 2, "bad \xFF byte", 1, 1, true});
  auto events = shell.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].payload["text"], "bad \xEF\xBF\xBD byte");
  EXPECT_EQ(events[0].payload["speaker"], "them");
}

}  // namespace
}  // namespace nelvo::listen
