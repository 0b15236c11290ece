#include "privacy.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <thread>

#include "base/fs.hpp"
#include "base/log.hpp"
#include "config/load.hpp"
#include "support/windows_fixture.hpp"

namespace nelvo {
namespace {

using privacy::CapturePolicyReport;
using privacy::kBarUnavailable;
using privacy::step_opacity;
using privacy::step_transparency;
using privacy::toggle_click_through;

using namespace std::chrono_literals;
using Json = shell::Json;
using Outcome = CapturePolicyReport::Outcome;

// A command's reply as the page gets it, keys in order.
base::Result<Json> page_invoke(testing::WindowsFixture& f, const std::string& command, Json args = Json::object()) {
  return f.app.shell.invoke("bar", command, std::move(args));
}

class PrivacyStatus : public ::testing::Test {
 protected:
  void SetUp() override { f.start_windows(); }
  base::Result<Json> invoke(const std::string& command, Json args = Json::object()) {
    return page_invoke(f, command, std::move(args));
  }
  testing::WindowsFixture f;
};

TEST_F(PrivacyStatus, ReportsThePolicyAndTheBarInDeclaredOrder) {
  struct Case {
    const char* what;
    bool requested;
    uint64_t captures;
    uint64_t windows, failed;
    Outcome outcome;
    bool supported;
    std::vector<bool> flags;  // requested, required, verified, active
  } cases[] = {
      {"requested and confirmed", true, 0, 2, 0, Outcome::Verified, true, {true, true, true, true}},
      {"our own capture running", false, 1, 2, 0, Outcome::Verified, true, {false, true, true, true}},
      {"one window refused", true, 0, 3, 1, Outcome::Unverified, true, {true, true, false, false}},
      {"no window examined", true, 0, 0, 0, Outcome::Unverified, true, {true, true, false, false}},
      {"nothing hidden where unsupported", true, 0, 2, 0, Outcome::Verified, false, {true, true, true, false}},
  };
  for (const auto& c : cases) {
    f.policy.windows = c.windows;
    f.policy.failed = c.failed;
    f.policy.outcome = c.outcome;
    f.policy.is_supported = c.supported;
    {
      std::lock_guard lock(f.privacy->capture_state().mutex);
      f.privacy->capture_state().requested = c.requested;
      f.privacy->capture_state().active_captures = c.captures;
    }
    f.policy.calls.clear();
    auto reply = invoke("desktop_privacy_status");
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(f.policy.calls, std::vector<std::string>{"verify " + std::to_string(c.captures) + (c.requested ? " on" : " off")})
        << "read back, nothing set";
    std::vector<std::string> keys;
    for (const auto& [k, v] : reply->items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"capture_supported", "capture_requested", "capture_required",
                                              "capture_verified", "capture_active", "capture_checked_windows",
                                              "capture_failed_windows", "click_through_supported", "click_through"}));
    Json expected = {{"capture_supported", c.supported},     {"capture_requested", c.flags[0]},
                     {"capture_required", c.flags[1]},       {"capture_verified", c.flags[2]},
                     {"capture_active", c.flags[3]},         {"capture_checked_windows", c.windows},
                     {"capture_failed_windows", c.failed},   {"click_through_supported", true},
                     {"click_through", false}};
    EXPECT_EQ(*reply, expected) << c.what;
  }
}

TEST_F(PrivacyStatus, FailuresHaveTheirTexts) {
  f.policy.outcome = Outcome::Failed;
  f.policy.error = "enumeration refused";
  auto failed = invoke("desktop_privacy_status");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Could not verify X11 capture protection. Try again.");
  f.policy.outcome = Outcome::Verified;
  f.bar()->fail("read_click_through");
  EXPECT_EQ(invoke("desktop_privacy_status").error(), "Could not read the assistant window state.");
  ASSERT_TRUE(f.bar()->close());
  EXPECT_EQ(invoke("desktop_privacy_status").error(), kBarUnavailable);
}

TEST_F(PrivacyStatus, TheRefreshAnnouncesTheStatusOrItsFailure) {
  f.privacy->spawn_status_refresh();
  auto changed = f.app.shell.wait_event("desktop:privacy-changed", 10s);
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->label, "");
  EXPECT_EQ(changed->payload, invoke("desktop_privacy_status").value()) << "the same record";

  base::log::Capture logs;
  ASSERT_TRUE(f.bar()->close());
  f.privacy->spawn_status_refresh();
  auto error = f.app.shell.wait_event("desktop:privacy-error", 10s);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->payload, (Json{{"message", kBarUnavailable}}));
  EXPECT_TRUE(logs.contains(std::string("desktop privacy status refresh failed: ") + kBarUnavailable));
}

class ClickThrough : public ::testing::Test {
 protected:
  void SetUp() override {
    f.start_windows();
    f.open_gate();
  }
  void register_recovery(bool with_recovery) {
    std::vector<hotkey::RegisteredHotkey> list;
    auto shortcut = hotkey::normalize_accelerator("Ctrl+Alt+Shift+R").value();
    list.push_back({shortcut, with_recovery ? hotkey::HotkeyAction::RecoverInteraction : hotkey::HotkeyAction::MoveUp});
    f.s.registered_hotkeys.write([&](auto& registered) { registered = std::move(list); });
  }
  base::Result<Json> invoke(const std::string& command, Json args = Json::object()) {
    return page_invoke(f, command, std::move(args));
  }
  // Runs an asynchronous command that waits on the main thread, serving the main queue meanwhile.
  base::Result<Json> invoke_serving_main(const std::string& command, Json args = Json::object()) {
    auto reply = std::async(std::launch::async, [&] { return invoke(command, args); });
    while (reply.wait_for(2ms) != std::future_status::ready) f.app.shell.drain();
    return reply.get();
  }
  testing::WindowsFixture f;
};

TEST_F(ClickThrough, ToggleNeedsTheGateAndTheRecoveryShortcut) {
  auto refused = toggle_click_through(f.s);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "恢复快捷键尚不可用，暂时无法开启鼠标穿透。");
  register_recovery(false);
  EXPECT_EQ(toggle_click_through(f.s).error(), "恢复快捷键尚不可用，暂时无法开启鼠标穿透。");
  register_recovery(true);
  // A list another thread holds is only tried.
  {
    std::promise<void> held, release;
    std::thread holder([&] {
      f.s.registered_hotkeys.write([&](auto&) {
        held.set_value();
        release.get_future().wait();
      });
    });
    held.get_future().wait();
    EXPECT_FALSE(toggle_click_through(f.s));
    release.set_value();
    holder.join();
  }
  EXPECT_EQ(toggle_click_through(f.s).value(), true);
  EXPECT_TRUE(f.bar()->click_through());
  EXPECT_TRUE(f.app.shell.events_named("desktop:privacy-changed").back().payload["click_through"]);
  // Off never looks at the shortcuts.
  f.s.registered_hotkeys.write([](auto& registered) { registered.reset(); });
  EXPECT_EQ(toggle_click_through(f.s).value(), false);
  // The gate refuses in both directions.
  ASSERT_TRUE(f.bar()->set_click_through(true));
  f.app.set_gate(state::Gate::NeedsPermission);
  EXPECT_EQ(toggle_click_through(f.s).error(), "请先完成设置，再开启鼠标穿透。");
  EXPECT_TRUE(f.bar()->click_through());
}

TEST_F(ClickThrough, SettingItReportsEachFailure) {
  struct Case {
    std::function<void()> arrange;
    const char* text;
  } cases[] = {
      {[&] { f.bar()->fail("set_click_through"); },
       "X11 could not change mouse passthrough. Use the recovery shortcut."},
      {[&] { f.policy.outcome = Outcome::Failed; },
       "Mouse passthrough changed, but capture protection could not be verified."},
      {[&] { f.policy.outcome = Outcome::Unverified; },
       "Mouse passthrough changed, but capture protection was not verified. Check privacy status."},
      {[&] { f.bar()->fail("read_click_through"); }, "Could not read the assistant window state."},
  };
  for (const auto& c : cases) {
    c.arrange();
    auto r = f.privacy->set_click_through(true);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.text);
    f.bar()->fail("set_click_through", false);
    f.bar()->fail("read_click_through", false);
    f.policy.outcome = Outcome::Verified;
  }
  ASSERT_TRUE(f.bar()->close());
  EXPECT_EQ(f.privacy->set_click_through(false).error(), kBarUnavailable);
}

TEST_F(ClickThrough, TheToggleCommandRunsOnTheMainThread) {
  register_recovery(true);
  auto on = invoke_serving_main("desktop_privacy_toggle_mouse");
  ASSERT_TRUE(on) << on.error();
  EXPECT_EQ((*on)["click_through"], true);
  f.app.shell.set_fail_posting(true);
  auto refused = invoke("desktop_privacy_toggle_mouse");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "无法调度鼠标穿透设置，请重试");
}

TEST_F(ClickThrough, SettingBothSwitchesKeepsOnlyTheCaptureChoice) {
  f.app.set_gate(state::Gate::NeedsPermission);
  auto off = invoke("desktop_privacy_set", {{"captureProtection", false}, {"clickThrough", false}});
  ASSERT_TRUE(off) << off.error();
  EXPECT_EQ((*off)["capture_requested"], false);
  EXPECT_FALSE(f.s.read_config([](const config::Config& c) { return c.window.capture_protection; }));
  EXPECT_NE(base::read_file(config::config_path(f.dir.path())).value_or("").find("capture_protection = false"),
            std::string::npos);
  EXPECT_EQ(f.app.shell.events_named("config:changed").size(), 1u);
  EXPECT_EQ(f.app.shell.events_named("desktop:privacy-changed").back().payload, *off);

  auto gated = invoke("desktop_privacy_set", {{"captureProtection", true}, {"clickThrough", true}});
  EXPECT_EQ(gated.error(), "Complete setup before enabling mouse passthrough.");
  f.app.set_gate(state::Gate::Main);
  EXPECT_EQ(invoke("desktop_privacy_set", {{"captureProtection", true}, {"clickThrough", true}}).error(),
            "The recovery shortcut is unavailable. Rebind hotkeys or close the conflicting application before "
            "enabling mouse passthrough.");
  register_recovery(true);
  auto on = invoke("desktop_privacy_set", {{"captureProtection", true}, {"clickThrough", true}});
  ASSERT_TRUE(on) << on.error();
  EXPECT_EQ((*on)["click_through"], true);
  EXPECT_TRUE(f.bar()->click_through());

  // One window unconfirmed: the request is kept, the file is not written.
  f.policy.windows = 3;
  f.policy.failed = 1;
  f.policy.outcome = Outcome::Unverified;
  auto unverified = invoke("desktop_privacy_set", {{"captureProtection", false}, {"clickThrough", false}});
  EXPECT_EQ(unverified.error(),
            "X11 capture protection could not be verified for 1 of 3 windows. The requested setting is retained; "
            "retry or check its status.");
  EXPECT_TRUE(f.s.read_config([](const config::Config& c) { return c.window.capture_protection; }));
  {
    std::lock_guard lock(f.privacy->capture_state().mutex);
    EXPECT_FALSE(f.privacy->capture_state().requested);
  }

  f.policy.failed = 0;
  f.policy.outcome = Outcome::Verified;
  std::ofstream(f.dir / "blocker") << "x";
  f.s.account_dir = f.dir / "blocker" / "account";
  EXPECT_EQ(invoke("desktop_privacy_set", {{"captureProtection", false}, {"clickThrough", false}}).error(),
            "Desktop privacy changed, but the preference could not be saved. Retry before restarting.");
  EXPECT_TRUE(f.s.read_config([](const config::Config& c) { return c.window.capture_protection; }));
  auto missing = invoke("desktop_privacy_set", {{"captureProtection", true}});
  EXPECT_EQ(missing.error(),
            "invalid args `clickThrough` for command `desktop_privacy_set`: command desktop_privacy_set missing "
            "required key clickThrough");
}

TEST(Transparency, StepsRoundToHundredthsWithinTheBounds) {
  struct Case {
    double opacity;
    bool more;
    double next;
  } cases[] = {
      {0.123, true, 0.1},  {0.123, false, 0.17}, {1.0, true, 0.95},  {std::nan(""), true, 0.95},
      {0.1, true, 0.1},    {1.0, false, 1.0},    {0.1, false, 0.15}, {5, true, 0.95},
      {0.045, false, 1.0},  // out of range counts as 1.0
  };
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(step_opacity(c.opacity, c.more), c.next) << c.opacity << " " << c.more;
  double o = 1.0;
  int steps = 0;
  while (o > 0.1 + 1e-9) {
    o = step_opacity(o, true);
    ++steps;
  }
  EXPECT_EQ(steps, 18);
}

TEST_F(ClickThrough, TransparencyStepsAreSavedAndAnnounced) {
  f.app.configure([](config::Config& c) { c.window.opacity = 0.123; });
  step_transparency(f.app.shell, f.app.managed.shared(), true);
  ASSERT_TRUE(f.app.shell.wait_event("config:changed", 10s));
  auto window = f.s.read_config([](const config::Config& c) { return c.window; });
  EXPECT_DOUBLE_EQ(window.opacity, 0.1);
  EXPECT_TRUE(window.backgroundless);
  f.app.shell.clear_events();
  step_transparency(f.app.shell, f.app.managed.shared(), false);
  ASSERT_TRUE(f.app.shell.wait_event("config:changed", 10s));
  window = f.s.read_config([](const config::Config& c) { return c.window; });
  EXPECT_DOUBLE_EQ(window.opacity, 0.15);
  EXPECT_FALSE(window.backgroundless);

  base::log::Capture logs;
  std::ofstream(f.dir / "blocker") << "x";
  f.s.account_dir = f.dir / "blocker" / "account";
  step_transparency(f.app.shell, f.app.managed.shared(), true);
  auto error = f.app.shell.wait_event("desktop:privacy-error", 10s);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->label, "bar");
  EXPECT_EQ(error->payload, (Json{{"message", "透明度设置未保存，请重试。"}}));
  EXPECT_TRUE(logs.contains("persist workspace transparency failed: "));
  EXPECT_DOUBLE_EQ(f.s.read_config([](const config::Config& c) { return c.window.opacity; }), 0.15);
}

}  // namespace
}  // namespace nelvo
