#include "mouse_bindings.hpp"

#include <gtest/gtest.h>

#include "support/windows_fixture.hpp"
#include "sys/fake/fake_mouse_hook.hpp"

namespace nelvo::mouse_bindings {
namespace {

using namespace std::chrono_literals;
using Json = shell::Json;
using sys::SideButton;
using Verdict = sys::SideButtonVerdict;

class SideButtons : public ::testing::Test {
 protected:
  void SetUp() override {
    f.open_gate();
    f.s.side_buttons->workspace_open = true;
    config::MouseBindingPrefs prefs;
    prefs.xbutton2 = config::MouseBindingAction::Capture;
    set_bound_buttons(*f.s.side_buttons, prefs);
  }
  void TearDown() override { stop(threads, *f.s.side_buttons); }
  void start_hook() { ASSERT_TRUE(start(threads, f.app.shell, f.app.managed.shared())); }
  Json status() { return invoke("mouse_bindings_status").value(); }
  // The reply as the page gets it, keys in order.
  base::Result<Json> invoke(const std::string& command, Json args = Json::object()) {
    return f.app.shell.invoke("prefs", command, std::move(args));
  }
  std::optional<shell::headless::EmittedEvent> next(const char* event) {
    auto e = f.app.shell.wait_event(event, 5s);
    f.app.shell.clear_events();
    return e;
  }

  testing::WindowsFixture f;
  std::shared_ptr<sys::fake::FakeMouseHook> hook = std::make_shared<sys::fake::FakeMouseHook>();
  MouseBindingThreads threads{[this] { return hook; }};
};

TEST_F(SideButtons, ABoundButtonIsSwallowedAndAsksForTheScreenshot) {
  start_hook();
  EXPECT_EQ(status(), (Json{{"supported", true}, {"active", true}, {"recording", false}, {"session", 0},
                            {"button", nullptr}}));
  EXPECT_EQ(hook->press(SideButton::X2), Verdict::Swallow);
  EXPECT_EQ(hook->release(SideButton::X2), Verdict::Swallow);
  auto written = next("written:action");
  ASSERT_TRUE(written);
  EXPECT_EQ(written->label, "bar");
  EXPECT_EQ(written->payload, (Json{{"action", "capture"}}));
  // The unbound one behaves as before: press and release both pass.
  EXPECT_EQ(hook->press(SideButton::X1), Verdict::Pass);
  EXPECT_EQ(hook->release(SideButton::X1), Verdict::Pass);

  // With the gate closed the bound button passes too and nothing is sent.
  set_enabled(*f.s.side_buttons, false);
  f.app.set_gate(state::Gate::NeedsPermission);
  EXPECT_EQ(hook->press(SideButton::X2), Verdict::Pass);
  EXPECT_EQ(hook->release(SideButton::X2), Verdict::Pass);
  EXPECT_FALSE(f.app.shell.wait_event("written:action", 200ms));
}

TEST_F(SideButtons, RecordingClaimsTheNextPressOnly) {
  start_hook();
  auto recording = invoke("mouse_bindings_record").value();
  EXPECT_EQ(recording["recording"], true);
  EXPECT_EQ(recording["session"], 1);
  EXPECT_EQ(hook->press(SideButton::X2), Verdict::Swallow);
  auto recorded = next("mouse-binding:recorded");
  ASSERT_TRUE(recorded);
  EXPECT_EQ(recorded->label, "prefs");
  EXPECT_EQ(recorded->payload, (Json{{"session", 1}, {"button", "xbutton2"}}));
  EXPECT_TRUE(f.app.shell.events_named("written:action").empty()) << "no screenshot while recording";
  EXPECT_EQ(hook->release(SideButton::X2), Verdict::Swallow);
  EXPECT_EQ(status()["button"], "xbutton2");
  // The next press runs the action again.
  EXPECT_EQ(hook->press(SideButton::X2), Verdict::Swallow);
  EXPECT_TRUE(next("written:action"));
  hook->release(SideButton::X2);
  // An unbound button is recorded too.
  ASSERT_TRUE(invoke("mouse_bindings_record"));
  EXPECT_EQ(hook->press(SideButton::X1), Verdict::Swallow);
  EXPECT_EQ(next("mouse-binding:recorded")->payload, (Json{{"session", 2}, {"button", "xbutton1"}}));
}

TEST_F(SideButtons, AnExpiredRecordingEndsLazily) {
  start_hook();
  ASSERT_TRUE(invoke("mouse_bindings_record"));
  // Ten seconds have passed.
  f.s.side_buttons->recording_deadline_ms = 0;
  EXPECT_EQ(hook->press(SideButton::X2), Verdict::Swallow);
  EXPECT_TRUE(next("written:action")) << "a normal press";
  hook->release(SideButton::X2);
  EXPECT_EQ(status(), (Json{{"supported", true}, {"active", true}, {"recording", false}, {"session", 1},
                            {"button", nullptr}}));
  ASSERT_TRUE(invoke("mouse_bindings_record"));
  f.s.side_buttons->recording_deadline_ms = 0;
  EXPECT_EQ(status()["recording"], false) << "seen by the status too";
}

TEST_F(SideButtons, SessionsAndCancelling) {
  start_hook();
  EXPECT_EQ(invoke("mouse_bindings_record").value()["session"], 1);
  EXPECT_EQ(invoke("mouse_bindings_record").value()["session"], 2);
  auto stale = invoke("mouse_bindings_cancel_record", {{"session", 1}}).value();
  EXPECT_EQ(stale["recording"], true) << "an old session changes nothing";
  hook->press(SideButton::X1);
  hook->release(SideButton::X1);
  EXPECT_EQ(status()["button"], "xbutton1");
  auto cancelled = invoke("mouse_bindings_cancel_record", {{"session", 2}}).value();
  EXPECT_EQ(cancelled, (Json{{"supported", true}, {"active", true}, {"recording", false}, {"session", 2},
                             {"button", nullptr}}));
  auto bad = invoke("mouse_bindings_cancel_record", {{"session", -1}});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("invalid args `session` for command `mouse_bindings_cancel_record`: "));
}

TEST_F(SideButtons, ARefusedHookLeavesTheButtonsAloneButTestsStillWork) {
  hook->fail_install = "无法注册 X11 鼠标侧键。";
  auto started = start(threads, f.app.shell, f.app.managed.shared());
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "无法注册 X11 鼠标侧键。");
  EXPECT_EQ(status()["active"], false);
  EXPECT_EQ(status()["supported"], true);
  EXPECT_EQ(invoke("mouse_bindings_record").error(), "当前系统的侧键监听不可用。");
  EXPECT_EQ(invoke("mouse_bindings_test", {{"button", "xbutton2"}}).value(), nullptr);
  EXPECT_TRUE(next("written:action"));
}

TEST_F(SideButtons, TheTestChecksTheButtonBeforeTheGate) {
  struct Case {
    const char* button;
    bool main;
    const char* error;
  } cases[] = {
      {"xbutton3", false, "请选择 XBUTTON1 或 XBUTTON2。"},
      {"XBUTTON2", true, "请选择 XBUTTON1 或 XBUTTON2。"},
      {"xbutton2", false, "请先完成首次设置，再测试侧键截图。"},
      {"xbutton1", true, "这个侧键尚未绑定动作。"},
  };
  for (const auto& c : cases) {
    f.app.set_gate(c.main ? state::Gate::Main : state::Gate::NeedsPermission);
    auto r = invoke("mouse_bindings_test", {{"button", c.button}});
    ASSERT_FALSE(r) << c.button;
    EXPECT_EQ(r.error(), c.error) << c.button;
  }
  f.app.set_gate(state::Gate::Main);
  EXPECT_EQ(invoke("mouse_bindings_test", {{"button", "xbutton2"}}).value(), nullptr);
  EXPECT_EQ(f.app.shell.events_named("written:action").size(), 1u);
}

TEST_F(SideButtons, StoppingTwiceIsHarmless) {
  start_hook();
  ASSERT_TRUE(invoke("mouse_bindings_record"));
  stop(threads, *f.s.side_buttons);
  EXPECT_FALSE(hook->running());
  EXPECT_EQ(status()["active"], false);
  EXPECT_EQ(status()["session"], 0);
  EXPECT_FALSE(f.s.side_buttons->workspace_open.load());
  f.s.side_buttons->workspace_open = true;
  stop(threads, *f.s.side_buttons);
  EXPECT_FALSE(f.s.side_buttons->workspace_open.load()) << "cleared again";
  // Starting again after a stop is a fresh start.
  hook = std::make_shared<sys::fake::FakeMouseHook>();
  start_hook();
  EXPECT_EQ(status()["active"], true);
}

// The hook's own decision: one claim per recording, try-send only.
TEST(SideButtonHook, AFullChannelLosesTheEventNotTheSwallow) {
  state::SideButtonState shared;
  shared.workspace_open = true;
  shared.enabled_mask = 3;
  auto [tx, rx] = base::channel<MouseBindingEvent>(1);
  uint8_t pressed = 0;
  EXPECT_EQ(on_side_button(shared, pressed, tx, {SideButton::X1, true}), Verdict::Swallow);
  EXPECT_EQ(on_side_button(shared, pressed, tx, {SideButton::X2, true}), Verdict::Swallow);
  EXPECT_EQ(rx.size(), 1u);
  // A repeated press of a held button is swallowed without an event.
  EXPECT_EQ(on_side_button(shared, pressed, tx, {SideButton::X1, true}), Verdict::Swallow);
  EXPECT_EQ(pressed, 3);
  // A release whose press passed is passed on.
  uint8_t none = 0;
  EXPECT_EQ(on_side_button(shared, none, tx, {SideButton::X1, false}), Verdict::Pass);
}

}  // namespace
}  // namespace nelvo::mouse_bindings
