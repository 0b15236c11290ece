#include "gate.hpp"

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "platform/session.hpp"
#include "support/app_fixture.hpp"

namespace nelvo::gate {
namespace {

using nlohmann::json;
using Calls = std::vector<std::string>;

// Signs the hosted session in for one test.
struct SignedIn {
  explicit SignedIn(std::string token = "tok") { platform::replace_session(testing::hosted_session(std::move(token))); }
  ~SignedIn() { platform::replace_session({}); }
};

class Gate : public ::testing::Test {
 protected:
  void SetUp() override { s_ = &app_.manage(); }
  void open_workspace() {
    s_->account_ready = true;
    app_.configure([](config::Config& c) { c.app.onboarding_done = true; });
    reconcile_gate(app_.shell, *s_);
    ASSERT_EQ(s_->read_gate(), state::Gate::Main);
    app_.services.clear_calls();
    app_.shell.clear_events();
  }
  std::vector<std::string> gates_announced() {
    std::vector<std::string> out;
    for (auto& e : app_.shell.events_named("app:state")) out.push_back(e.payload["gate"]);
    return out;
  }
  testing::AppFixture app_;
  state::AppState* s_ = nullptr;
  SignedIn signed_in_;
};

TEST_F(Gate, MainNeedsAllThreeInputs) {
  struct Case {
    bool ready;
    std::string token;
    bool onboarding;
    state::Gate expected;
  } cases[] = {
      {false, "tok", true, state::Gate::NeedsPermission},
      {true, "", true, state::Gate::NeedsPermission},
      {true, "tok", false, state::Gate::NeedsPermission},
      {true, "tok", true, state::Gate::Main},
  };
  for (const auto& c : cases) {
    platform::replace_session(testing::hosted_session(c.token));
    s_->account_ready = c.ready;
    app_.configure([&](config::Config& cfg) { cfg.app.onboarding_done = c.onboarding; });
    reconcile_gate(app_.shell, *s_);
    EXPECT_EQ(s_->read_gate(), c.expected);
    EXPECT_EQ(s_->side_buttons->workspace_open.load(), c.expected == state::Gate::Main);
  }
  EXPECT_EQ(gates_announced(), (std::vector<std::string>{"needs_permission", "needs_permission", "needs_permission",
                                                         "main"}));
}

TEST_F(Gate, UnchangedGateOnlyAnnounces) {
  reconcile_gate(app_.shell, *s_);
  EXPECT_EQ(gates_announced(), std::vector<std::string>{"needs_permission"});
  EXPECT_EQ(app_.shell.events().size(), 1u);
  EXPECT_TRUE(app_.services.calls().empty());
}

TEST_F(Gate, EnteringMainWithoutAutoScreenshotsAnnouncesCapture) {
  open_workspace();
  app_.configure([](config::Config& c) { c.app.onboarding_done = false; });
  reconcile_gate(app_.shell, *s_);
  app_.services.clear_calls();
  app_.configure([](config::Config& c) { c.app.onboarding_done = true; });
  reconcile_gate(app_.shell, *s_);
  EXPECT_EQ(app_.services.calls(), (Calls{"capture::emit_state", "refresh_tray_menu"}));
}

TEST_F(Gate, EnteringMainWithAutoScreenshotsStartsCaptureAndSurvivesItsFailure) {
  app_.configure([](config::Config& c) { c.recording.auto_screenshots = true; });
  app_.services.fail_display_source = "no display";
  base::log::Capture logs;
  s_->account_ready = true;
  app_.configure([](config::Config& c) { c.app.onboarding_done = true; });
  reconcile_gate(app_.shell, *s_);
  EXPECT_EQ(s_->read_gate(), state::Gate::Main);
  EXPECT_EQ(app_.services.calls(), Calls{"capture::start_primary_display"});
  EXPECT_TRUE(logs.contains("capture: display source failed: no display"));
}

TEST_F(Gate, LeavingMainStopsRunsPanelsVoiceAndCapture) {
  open_workspace();
  ASSERT_TRUE(app_.shell.create_window(testing::window_spec("picker")));
  base::CancellationToken t1, t2, t3;
  app_.services.runs = {{1, 10, "loading", t1}, {2, std::nullopt, "streaming", t2}, {3, 11, "idle", t3}};
  app_.services.dictation = "listening";
  s_->account_ready = false;
  reconcile_gate(app_.shell, *s_);

  EXPECT_EQ(s_->read_gate(), state::Gate::NeedsPermission);
  EXPECT_TRUE(t1.is_cancelled() && t2.is_cancelled() && t3.is_cancelled());
  auto asks = app_.shell.events_named("ask:state");
  ASSERT_EQ(asks.size(), 2u);
  EXPECT_EQ(asks[0].label, "bar");
  EXPECT_EQ(asks[0].payload, (shell::Json{{"state", "idle"}, {"run", 1}, {"session_id", 10}}));
  EXPECT_EQ(asks[1].payload, (shell::Json{{"state", "idle"}, {"run", 2}, {"session_id", nullptr}}));
  EXPECT_EQ(app_.services.calls(),
            (Calls{"ask::take_runs", "ask::clear_refused_send", "windows::set_chat_open false",
                   "dictation::stop_detached", "dictation::emit_state", "capture_control::stop_capture", "windows::pool::dismiss_alert"}));
  EXPECT_FALSE(app_.shell.window("picker")->is_visible());
  EXPECT_EQ(gates_announced(), std::vector<std::string>{"needs_permission"});
  EXPECT_FALSE(s_->side_buttons->workspace_open.load());
}

TEST_F(Gate, LeavingMainWhileDictationIsIdleSendsNoDictationState) {
  open_workspace();
  app_.configure([](config::Config& c) { c.app.onboarding_done = false; });
  reconcile_gate(app_.shell, *s_);
  EXPECT_FALSE(app_.services.called("dictation::emit_state"));
  EXPECT_TRUE(app_.services.called("dictation::stop_detached"));
}

TEST_F(Gate, BarVisibilityFollowsTheWorkspace) {
  auto bar = app_.shell.create_window(testing::window_spec("bar", false)).value();
  auto prefs = app_.shell.create_window(testing::window_spec("prefs")).value();
  s_->account_ready = true;
  app_.configure([](config::Config& c) { c.app.onboarding_done = true; });

  // Onboarding showing keeps the bar hidden.
  app_.services.prefs_mode_text = "onboarding";
  sync_bar_visibility(app_.shell, *s_);
  app_.shell.drain();
  EXPECT_FALSE(bar->is_visible());

  // The user hid the workspace.
  app_.services.prefs_mode_text = "settings";
  s_->workspace_hidden = true;
  sync_bar_visibility(app_.shell, *s_);
  app_.shell.drain();
  EXPECT_FALSE(bar->is_visible());

  s_->workspace_hidden = false;
  sync_bar_visibility(app_.shell, *s_);
  app_.shell.drain();
  EXPECT_TRUE(bar->is_visible());
  EXPECT_TRUE(app_.services.called("privacy::spawn_status_refresh"));

  // Signed out between the two reads: hidden on the main thread.
  sync_bar_visibility(app_.shell, *s_);
  s_->account_ready = false;
  app_.shell.drain();
  EXPECT_FALSE(bar->is_visible());
}

TEST_F(Gate, MarkAccountReadyReconcilesOnTheMainThread) {
  app_.configure([](config::Config& c) { c.app.onboarding_done = true; });
  mark_account_ready(app_.shell, *s_);
  EXPECT_TRUE(s_->account_ready.load());
  EXPECT_EQ(s_->read_gate(), state::Gate::NeedsPermission);
  app_.shell.drain();
  EXPECT_EQ(s_->read_gate(), state::Gate::Main);
  EXPECT_EQ(app_.services.calls().back(), "windows::pool::request_prefs_window");
}

TEST_F(Gate, FailedHopIsLoggedAndDropped) {
  base::log::Capture logs;
  app_.shell.set_fail_posting(true);
  bool ran = false;
  run_on_main(app_.shell, "reopen", [&] { ran = true; });
  app_.shell.set_fail_posting(false);
  EXPECT_EQ(app_.shell.drain(), 0u);
  EXPECT_FALSE(ran);
  EXPECT_TRUE(logs.contains("reopen: main-thread hop failed: "));
}

TEST_F(Gate, SecondLaunchBringsTheRightWindowForward) {
  // Settings visible: only brought forward.
  auto prefs = app_.shell.create_window(testing::window_spec("prefs")).value();
  on_second_instance(app_.shell, *s_);
  app_.shell.drain();
  EXPECT_TRUE(app_.services.calls().empty());

  // Onboarding not done: onboarding opens.
  ASSERT_TRUE(prefs->hide());
  on_second_instance(app_.shell, *s_);
  app_.shell.drain();
  EXPECT_EQ(app_.services.calls(), Calls{"windows::pool::show_prefs onboarding"});

  // Onboarded and signed in: the bar is revealed and the workspace unhidden.
  app_.services.clear_calls();
  auto bar = app_.shell.create_window(testing::window_spec("bar", false)).value();
  app_.configure([](config::Config& c) { c.app.onboarding_done = true; });
  s_->account_ready = true;
  s_->workspace_hidden = true;
  on_second_instance(app_.shell, *s_);
  app_.shell.drain();
  EXPECT_TRUE(bar->is_visible());
  EXPECT_FALSE(s_->workspace_hidden.load());
  EXPECT_TRUE(app_.services.calls().empty());

  // Onboarded but not signed in: onboarding.
  s_->account_ready = false;
  on_second_instance(app_.shell, *s_);
  app_.shell.drain();
  EXPECT_EQ(app_.services.calls(), Calls{"windows::pool::show_prefs onboarding"});
}

}  // namespace
}  // namespace nelvo::gate

namespace nelvo::gate {
namespace {

TEST_F(Gate, TwoQuickBarMovesSaveOnce) {
  std::atomic<uint64_t> generation{0};
  int saves = 0;
  auto move = [&] {
    uint64_t mine = ++generation;
    return std::thread([&, mine] { persist_bar_position(app_.shell, generation, mine, [&] { ++saves; }); });
  };
  auto first = move();
  auto second = move();
  first.join();
  second.join();
  EXPECT_EQ(app_.shell.drain(), 1u);
  EXPECT_EQ(saves, 1);
}

}  // namespace
}  // namespace nelvo::gate
