#include <gtest/gtest.h>

#include "base/log.hpp"
#include "commands/config.hpp"
#include "config/json.hpp"
#include "config/save.hpp"
#include "support/config_fixture.hpp"

namespace nelvo::commands::config {
namespace {

using nlohmann::json;
using Strings = std::vector<std::string>;
namespace cfg = nelvo::config;

// A record whose operational preferences are all changed, protection off.
Config customised() {
  Config c;
  c.window.bar_x = 10;
  c.window.bar_y = 20;
  c.window.opacity = 0.5;
  c.window.bar_locked = true;
  c.window.capture_protection = false;
  c.window.backgroundless = true;
  c.app.appearance = "dark";
  c.app.main_language = "ja";
  c.app.accent = "#112233";
  c.app.onboarding_done = true;
  c.hotkeys["start_listen"] = "Ctrl+Alt+Y";
  c.hotkeys["my_old_name"] = "Ctrl+Alt+O";
  c.mouse_bindings.xbutton1 = cfg::MouseBindingAction::Capture;
  c.recording.fps = 8;
  return c;
}

class Reset : public ::testing::Test {
 protected:
  void SetUp() override {
    f.set_live(customised());
    f.register_live_hotkeys();
    f.s.side_buttons->enabled_mask.store(1);
  }
  base::Result<json> reset() { return f.invoke_serving_main("config_reset_operational_preferences"); }
  testing::ConfigFixture f;
};

TEST_F(Reset, ReturnsTheOperationalPreferencesToTheirDefaults) {
  f.app.services.clear_calls();
  auto reply = reset();
  ASSERT_TRUE(reply) << reply.error();
  Config now = f.live();
  Config expected = customised();
  reset_operational_preferences(expected);
  EXPECT_EQ(now, expected);
  EXPECT_TRUE(now.app.onboarding_done);          // carried over
  EXPECT_EQ(now.recording.fps, 8u);              // other sections untouched
  EXPECT_FALSE(now.hotkeys.contains("my_old_name"));
  EXPECT_EQ(now.hotkeys, hotkey::default_bindings());
  EXPECT_EQ(now.window.capture_protection, true);
  EXPECT_EQ(f.s.side_buttons->enabled_mask.load(), 0);
  EXPECT_EQ(*reply, json::parse(*cfg::to_json_string(now)));
  EXPECT_EQ(f.file(), cfg::to_toml(now));
  EXPECT_EQ(f.changed_events(), 1u);
  // Protection on, passthrough off; the bar re-centred on the main thread.
  EXPECT_EQ(f.privacy->calls, (Strings{"policy on", "click_through off"}));
  EXPECT_EQ(f.pool->recenters, 1);
  EXPECT_EQ(f.registrar->registered().count("CmdOrCtrl+Alt+T"), 1u);
  EXPECT_EQ(f.registrar->registered().count("Ctrl+Alt+Y"), 0u);
}

TEST_F(Reset, ARecordAtItsDefaultsChangesNoShortcut) {
  f.set_live(Config{});
  f.registrar->clear_calls();
  f.s.registered_hotkeys.write(
      [&](auto& r) { r = *hotkey::register_from_config(*f.registrar, hotkey::default_bindings()); });
  f.registrar->clear_calls();
  ASSERT_TRUE(reset());
  EXPECT_EQ(f.registrar->calls(), (Strings{"context"}));
  EXPECT_EQ(f.pool->recenters, 1);
  EXPECT_EQ(f.changed_events(), 1u);
}

TEST_F(Reset, RefusedWhileAHotkeyCaptureRuns) {
  ASSERT_TRUE(f.app.invoke("hotkey_capture_start"));
  f.registrar->clear_calls();
  auto reply = reset();
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), "请先保存或取消快捷键录入，再恢复默认设置。");
  EXPECT_EQ(f.live(), customised());
  EXPECT_TRUE(f.privacy->calls.empty());
  EXPECT_TRUE(f.registrar->calls().empty());
}

TEST_F(Reset, AFailedWriteChangesNothingAndRestoresProtection) {
  f.break_saves();
  auto reply = reset();
  f.break_saves(false);
  ASSERT_FALSE(reply);
  EXPECT_FALSE(reply.error().empty());
  EXPECT_EQ(f.live(), customised());
  EXPECT_TRUE(f.registrar->calls().empty());
  EXPECT_EQ(f.privacy->calls, (Strings{"policy on", "click_through off", "policy off", "click_through off"}));
  EXPECT_EQ(f.changed_events(), 0u);
}

TEST_F(Reset, PrivacyFailuresEndTheResetBeforeAnythingChanges) {
  struct Case {
    std::function<void()> arrange;
    const char* error;
  } cases[] = {
      {[&] { f.privacy->policy = {CapturePolicy::Status::EnumerationFailed, 0, 0, "x"}; },
       "Windows could not apply capture protection. Try again."},
      {[&] { f.privacy->policy = {CapturePolicy::Status::NotAllVerified, 3, 1, ""}; },
       "Windows capture protection could not be verified for 1 of 3 windows. The requested setting is retained; "
       "retry or check its status."},
      {[&] {
         f.privacy->policy = {};
         f.privacy->policy.windows = 1;
         f.privacy->fail_click_through = "bar gone";
       },
       "bar gone"},
  };
  for (const auto& c : cases) {
    c.arrange();
    auto reply = reset();
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), c.error);
    EXPECT_EQ(f.live(), customised());
  }
  f.privacy->fail_click_through.clear();
  f.app.shell.set_fail_posting(true);
  auto reply = reset();
  f.app.shell.set_fail_posting(false);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), "无法调度桌面隐私重置，请重试。");
}

TEST_F(Reset, AFailedHotkeySwapRollsEverythingBack) {
  base::log::Capture logs;
  f.registrar->fail("CmdOrCtrl+Alt+T");
  auto reply = reset();
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), "快捷键未能注册，已尝试恢复原设置：shortcut CmdOrCtrl+Alt+T is taken");
  Config now = f.live();
  Config expected = customised();
  expected.hotkeys.erase("my_old_name");  // dropped by the reset, not brought back
  EXPECT_EQ(now, expected);
  EXPECT_EQ(f.file(), cfg::to_toml(now));
  EXPECT_EQ(f.s.side_buttons->enabled_mask.load(), 1);
  EXPECT_TRUE(f.registrar->registered().contains("Ctrl+Alt+Y"));
  // The old protection (off) applied again; no announcement, no re-layout.
  EXPECT_EQ(f.privacy->calls.back(), "click_through off");
  EXPECT_EQ(f.privacy->protection, false);
  EXPECT_EQ(f.changed_events(), 0u);
  EXPECT_EQ(f.pool->recenters, 0);
}

TEST_F(Reset, WhenTheRollbackCannotBeSavedTheWindowsFollowTheLiveRecord) {
  base::log::Capture logs;
  f.registrar->fail("CmdOrCtrl+Alt+T");
  f.registrar->on_failure = [this] { f.break_saves(); };
  auto reply = reset();
  f.break_saves(false);
  ASSERT_FALSE(reply);
  EXPECT_TRUE(logs.contains("settings reset persistence rollback failed: "));
  Config now = f.live();
  EXPECT_EQ(now.window.capture_protection, true);  // the live record keeps the reset
  // ...and so do the windows: the protection applied last is the live one, not the old "off".
  EXPECT_EQ(f.privacy->protection, true);
}

TEST(ResetRollback, KeepsChangesMadeAfterTheReset) {
  Config before = customised();
  Config reset = before;
  reset_operational_preferences(reset);
  Config live = reset;
  live.app.appearance = "light";             // changed by another command meanwhile
  live.hotkeys["move_up"] = "Ctrl+Alt+M";    // likewise
  live.hotkeys["added_later"] = "Ctrl+Alt+N";
  rollback_reset_if_unchanged(live, before, reset);
  EXPECT_EQ(live.app.appearance, "light");
  EXPECT_EQ(live.hotkeys.at("move_up"), "Ctrl+Alt+M");
  EXPECT_EQ(live.hotkeys.at("added_later"), "Ctrl+Alt+N");
  EXPECT_EQ(live.app.accent, "#112233");
  EXPECT_EQ(live.window.bar_x, 10.0);
  EXPECT_EQ(live.window.capture_protection, false);
  EXPECT_EQ(live.hotkeys.at("start_listen"), "Ctrl+Alt+Y");
  EXPECT_FALSE(live.hotkeys.contains("my_old_name"));
  EXPECT_EQ(live.mouse_bindings.xbutton1, cfg::MouseBindingAction::Capture);

  // A name the pre-reset table lacked is removed when the live entry still holds the reset's text.
  Config sparse = customised();
  sparse.hotkeys.erase("move_left");
  Config sparse_reset = sparse;
  reset_operational_preferences(sparse_reset);
  Config sparse_live = sparse_reset;
  rollback_reset_if_unchanged(sparse_live, sparse, sparse_reset);
  EXPECT_FALSE(sparse_live.hotkeys.contains("move_left"));
}

}  // namespace
}  // namespace nelvo::commands::config
