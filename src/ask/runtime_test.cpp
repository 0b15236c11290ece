#include "ask/runtime.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "shell/headless/headless_shell.hpp"

namespace nelvo::ask {
namespace {

AskRun run_of(uint64_t number, std::optional<int64_t> session, std::string state = "loading") {
  AskRun r;
  r.run = number;
  r.session_id = session;
  r.state = std::move(state);
  r.question = "q" + std::to_string(number);
  return r;
}

TEST(AskRuntime, EventsKeepTheRunEntryInStep) {
  shell::headless::HeadlessShell shell;
  AskRuntime rt;
  ASSERT_TRUE(rt.register_run(run_of(3, 7)));
  auto entry = [&] { return rt.snapshot().at(0); };

  emit_run_event(shell, rt, "ask:error", Json{{"message", "boom"}, {"needs_setup", true}, {"session_id", 7}, {"run", 3}});
  EXPECT_EQ(entry()["error"], (Json{{"message", "boom"}, {"needs_setup", true}}));
  emit_run_event(shell, rt, "ask:state", Json{{"state", "streaming"}, {"session_id", 7}, {"run", 3}});
  emit_run_event(shell, rt, "ask:chunk", Json{{"text", "Hel"}, {"run", 3}});
  emit_run_event(shell, rt, "ask:chunk", Json{{"text", "lo"}, {"run", 3}});
  EXPECT_EQ(entry()["state"], "streaming");
  EXPECT_EQ(entry()["response"], "Hello");
  // A loading clears the error and takes the stored attachments; a retry also empties the text.
  Json stored = Json::array({Json{{"name", "a.jpg"}}});
  emit_run_event(shell, rt, "ask:state",
                 Json{{"state", "loading"}, {"session_id", 7}, {"run", 3}, {"attempt", 0}, {"attachments", stored}});
  EXPECT_EQ(entry()["error"], nullptr);
  EXPECT_EQ(entry()["attachments"], stored);
  EXPECT_EQ(entry()["response"], "Hello");
  emit_run_event(shell, rt, "ask:state", Json{{"state", "loading"}, {"session_id", 7}, {"run", 3}, {"attempt", 1}});
  EXPECT_EQ(entry()["response"], "");
  EXPECT_EQ(entry()["attachments"], stored);
  emit_run_event(shell, rt, "ask:done", Json{{"full", "Final"}, {"session_id", 7}, {"run", 3}});
  emit_run_event(shell, rt, "ask:state", Json{{"state", "cancelled"}, {"session_id", 7}, {"run", 3}});
  EXPECT_EQ(entry()["response"], "Final");
  EXPECT_EQ(entry()["state"], "idle");
  // Events of another run leave the entry alone; every event reached the bar.
  emit_run_event(shell, rt, "ask:chunk", Json{{"text", "x"}, {"run", 4}});
  EXPECT_EQ(entry()["response"], "Final");
  EXPECT_EQ(shell.events().size(), 9u);
  for (const auto& e : shell.events()) EXPECT_EQ(e.label, "bar");
}

TEST(AskRuntime, ALiveRunBlocksANewOneInItsSessionOnly) {
  AskRuntime rt;
  ASSERT_TRUE(rt.register_run(run_of(1, 5)));
  EXPECT_TRUE(rt.busy(5));
  EXPECT_FALSE(rt.busy(6));
  EXPECT_FALSE(rt.busy(std::nullopt));
  EXPECT_FALSE(rt.register_run(run_of(2, 5)));
  EXPECT_TRUE(rt.register_run(run_of(2, 6)));
  ASSERT_TRUE(rt.register_run(run_of(3, 8, "idle")));
  EXPECT_TRUE(rt.register_run(run_of(4, 8)));
  EXPECT_EQ(rt.snapshot().size(), 3u);
  EXPECT_EQ(rt.next_run(), 1u);
  EXPECT_EQ(rt.next_run(), 2u);
}

TEST(AskRuntime, CancellingARunSendsIdleOnlyWhileItWasLive) {
  shell::headless::HeadlessShell shell;
  AskRuntime rt;
  auto live = run_of(1, 5);
  auto token = live.token;
  ASSERT_TRUE(rt.register_run(live));
  ASSERT_TRUE(rt.register_run(run_of(2, 6, "idle")));
  cancel_session_run(rt, shell, 5);
  cancel_session_run(rt, shell, 6);
  cancel_session_run(rt, shell, 99);
  EXPECT_TRUE(token.is_cancelled());
  ASSERT_EQ(shell.events().size(), 1u);
  EXPECT_EQ(shell.events()[0].event, "ask:state");
  EXPECT_EQ(shell.events()[0].payload.dump(), R"({"state":"idle","run":1,"session_id":5})");
  EXPECT_EQ(rt.snapshot(), Json::array());
  // Whatever the run still says after its token fired stays off the page.
  rt.emit(shell, "ask:chunk", Json{{"text", "late"}, {"run", 1}}, true);
  EXPECT_EQ(shell.events().size(), 1u);
}

TEST(AskRuntime, TheSnapshotListsPendingCallsAndTheRefusedSend) {
  AskRuntime rt;
  ASSERT_TRUE(rt.register_run(run_of(4, 2)));
  auto [tx, rx] = base::channel<std::string>(1);
  rt.add_pending(PendingToolCall{4, "c1", "read_clipboard", "read it", tx});
  rt.set_refused(Json{{"message", "no"}, {"needs_setup", false}, {"run", 5}});
  Json snap = rt.snapshot();
  ASSERT_EQ(snap.size(), 2u);
  EXPECT_EQ(snap[0].dump(),
            R"({"session_id":2,"run":4,"state":"loading","question":"q4","response":"","error":null,"attachments":[],)"
            R"("pending_tools":[{"call_id":"c1","tool":"read_clipboard","summary":"read it"}]})");
  EXPECT_EQ(snap[1].dump(),
            R"({"session_id":null,"run":5,"state":"idle","question":"","response":"","error":{"message":"no",)"
            R"("needs_setup":false,"run":5},"attachments":[],"pending_tools":[]})");

  EXPECT_FALSE(rt.respond(4, "other", "deny"));
  EXPECT_TRUE(rt.respond(4, "c1", "always"));
  EXPECT_EQ(rx.try_recv(), "always");
  EXPECT_FALSE(rt.respond(4, "c1", "deny"));
  EXPECT_EQ(rt.snapshot()[0]["pending_tools"], Json::array());
  rt.clear_refused();
  EXPECT_EQ(rt.snapshot().size(), 1u);
}

TEST(AskRuntime, DroppingIdleRunsKeepsLiveOnesWaitingOnesAndTheOpenSessions) {
  AskRuntime rt;
  for (auto run : {run_of(1, 1, "idle"), run_of(2, 2, "streaming"), run_of(3, 3, "loading"), run_of(4, 4, "idle"),
                   run_of(5, 5, "idle"), run_of(6, std::nullopt, "idle")}) {
    ASSERT_TRUE(rt.register_run(run));
  }
  auto [tx, rx] = base::channel<std::string>(1);
  rt.add_pending(PendingToolCall{4, "c1", "read_clipboard", "read it", tx});
  rt.drop_idle_runs(5);
  std::vector<uint64_t> kept;
  for (const auto& r : rt.snapshot()) kept.push_back(r["run"].get<uint64_t>());
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(kept, (std::vector<uint64_t>{2, 3, 4, 5}));
  // Without an open session only the live and the waiting stay.
  rt.drop_idle_runs(std::nullopt);
  EXPECT_EQ(rt.snapshot().size(), 3u);
}

TEST(AskRuntime, ShutDownCancelsTheWorkWaitsForItAndSilencesItsEvents) {
  shell::headless::HeadlessShell shell;
  auto owner = std::make_shared<AskRuntime>();
  AskRuntime& rt = *owner;
  auto run = run_of(1, 5);
  run.token = rt.stop_token().child();
  ASSERT_TRUE(rt.register_run(run));
  // A run and a follow-up, each waiting until it is cancelled.
  auto [started_tx, started] = base::channel<int>(2);
  for (auto token : {run.token, rt.stop_token()}) {
    auto work = std::make_shared<AskRuntime::Work>(AskRuntime::start_work(owner));
    base::spawn([token, work, tx = started_tx]() mutable {
      (void)tx.try_send(1);
      token.wait();
    });
  }
  ASSERT_TRUE(started.recv_for(std::chrono::seconds(10)));
  ASSERT_TRUE(started.recv_for(std::chrono::seconds(10)));
  EXPECT_TRUE(rt.shut_down(std::chrono::seconds(10)));
  EXPECT_TRUE(run.token.is_cancelled());
  // Nothing reaches the shell any more, and a second shut-down returns at once.
  emit_run_event(shell, rt, "ask:state", Json{{"state", "idle"}, {"run", 1}});
  bool sent = false;
  rt.emit_other(shell, [&](shell::Shell&) { sent = true; });
  EXPECT_FALSE(sent);
  EXPECT_TRUE(shell.events().empty());
  EXPECT_TRUE(rt.shut_down(std::chrono::hours(1)));
}

TEST(AskRuntime, ShutDownGivesUpOnWorkThatOutlastsTheLimit) {
  auto owner = std::make_shared<AskRuntime>();
  AskRuntime& rt = *owner;
  base::CancellationToken never_stopped;
  auto work = std::make_shared<AskRuntime::Work>(AskRuntime::start_work(owner));
  auto task = base::spawn([work, never_stopped] { never_stopped.wait(); });
  EXPECT_FALSE(rt.shut_down(std::chrono::milliseconds(50)));
  EXPECT_FALSE(rt.shut_down(std::chrono::hours(1)));
  never_stopped.cancel();
  work.reset();
  (void)task.join();
  EXPECT_TRUE(rt.wait_idle(std::chrono::seconds(10)));
}

}  // namespace
}  // namespace nelvo::ask
