#include <gtest/gtest.h>

#include "base/log.hpp"
#include "commands/config.hpp"
#include "config/save.hpp"
#include "support/config_fixture.hpp"

namespace nelvo::commands::config {
namespace {

using nlohmann::json;
using Strings = std::vector<std::string>;

class ConfigSetHotkey : public ::testing::Test {
 protected:
  void SetUp() override { f.register_live_hotkeys(); }
  std::set<std::string> default_registrations() {
    std::set<std::string> out;
    for (const auto& b : hotkey::bindings_from_config(hotkey::default_bindings())) out.insert(b.shortcut.text);
    return out;
  }
  testing::ConfigFixture f;
};

TEST_F(ConfigSetHotkey, SwapsOnlyTheChangedShortcut) {
  auto reply = f.set("hotkeys.start_listen", " ctrl + alt + y ");
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(f.live().hotkeys.at("start_listen"), "ctrl + alt + y");  // trimmed, not normalised
  EXPECT_EQ(f.registrar->calls(), (Strings{"unregister CmdOrCtrl+Alt+T", "context", "register Ctrl+Alt+y"}));
  EXPECT_EQ(f.file(), nelvo::config::to_toml(f.live()));
  EXPECT_EQ(f.changed_events(), 1u);

  // Empty: stored without any check, the action left unbound.
  f.registrar->clear_calls();
  ASSERT_TRUE(f.set("hotkeys.start_listen", ""));
  EXPECT_EQ(f.registrar->calls(), (Strings{"unregister Ctrl+Alt+y", "context"}));
  // An older name is a valid key; it binds nothing.
  ASSERT_TRUE(f.set("hotkeys.toggle_lock", "Ctrl+Alt+J"));
  EXPECT_FALSE(f.registrar->registered().contains("Ctrl+Alt+J"));
}

TEST_F(ConfigSetHotkey, ACombinationInUseIsRefusedNamingItsAction) {
  auto reply = f.set("hotkeys.move_up", "control + DOWN");
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), "该组合已分配给「move_down」，请先更换另一项快捷键。");
  // Its own entry does not count.
  ASSERT_TRUE(f.set("hotkeys.move_down", "ctrl+down"));
  EXPECT_EQ(f.changed_events(), 1u);
}

TEST_F(ConfigSetHotkey, AFailedRegistrationRollsBackFileRecordAndShortcuts) {
  std::string file_before = f.file();
  auto before = f.live();
  f.registrar->fail("Ctrl+Alt+y");
  auto reply = f.set("hotkeys.start_listen", "Ctrl+Alt+y");
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), "快捷键未能注册，已尝试恢复原设置：shortcut Ctrl+Alt+y is taken");
  EXPECT_EQ(f.live(), before);
  EXPECT_EQ(f.file(), nelvo::config::to_toml(before));
  EXPECT_EQ(f.registrar->registered(), default_registrations());
  EXPECT_EQ(f.changed_events(), 0u);
  EXPECT_EQ(f.s.registered_hotkeys.read([](const auto& r) { return r->size(); }), hotkey::kActionCount);
}

TEST_F(ConfigSetHotkey, AnEntryThatWasMissingIsRemovedAgain) {
  auto start = f.live();
  start.hotkeys.erase("written_model");
  f.set_live(start);
  f.registrar->fail("Ctrl+Alt+y");
  ASSERT_FALSE(f.set("hotkeys.written_model", "Ctrl+Alt+y"));
  EXPECT_FALSE(f.live().hotkeys.contains("written_model"));
}

TEST_F(ConfigSetHotkey, AFailedRollbackSaveSaysSoAndKeepsTheNewBinding) {
  base::log::Capture logs;
  f.registrar->fail("Ctrl+Alt+y");
  f.registrar->on_failure = [this] { f.break_saves(); };
  auto reply = f.set("hotkeys.start_listen", "Ctrl+Alt+y");
  f.break_saves(false);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(),
            "快捷键未能注册，已尝试恢复原设置：shortcut Ctrl+Alt+y is taken；新设置无法回滚到磁盘，请检查配置文件。");
  EXPECT_EQ(f.live().hotkeys.at("start_listen"), "Ctrl+Alt+y");
  EXPECT_TRUE(logs.contains("hotkey binding rollback failed: "));
  EXPECT_EQ(f.changed_events(), 0u);
}

TEST_F(ConfigSetHotkey, DuringACaptureTheChangeEndsIt) {
  ASSERT_TRUE(f.app.invoke("hotkey_capture_start"));
  EXPECT_TRUE(f.registrar->registered().empty());
  ASSERT_TRUE(f.set("hotkeys.start_listen", "Ctrl+Alt+Y"));
  EXPECT_FALSE(f.s.hotkey_capture_active.load());
  EXPECT_TRUE(f.registrar->registered().contains("Ctrl+Alt+Y"));
  EXPECT_EQ(f.registrar->registered().size(), hotkey::kActionCount);

  // A failed resume after a capture: rolled back, still capturing, no second attempt.
  ASSERT_TRUE(f.app.invoke("hotkey_capture_start"));
  f.registrar->clear_calls();
  f.registrar->fail("Ctrl+Alt+U");
  auto reply = f.set("hotkeys.start_listen", "Ctrl+Alt+U");
  ASSERT_FALSE(reply);
  EXPECT_TRUE(reply.error().starts_with("全局快捷键恢复失败，请重试：")) << reply.error();
  EXPECT_TRUE(f.s.hotkey_capture_active.load());
  EXPECT_EQ(f.live().hotkeys.at("start_listen"), "Ctrl+Alt+Y");
  auto calls = f.registrar->calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "context"), 1);
}

class HotkeyCapture : public ConfigSetHotkey {};

TEST_F(HotkeyCapture, StartTakesEveryShortcutAwayOnce) {
  f.app.services.clear_calls();
  ASSERT_EQ(*f.app.invoke("hotkey_capture_start"), nullptr);
  EXPECT_TRUE(f.s.hotkey_capture_active.load());
  EXPECT_TRUE(f.registrar->registered().empty());
  EXPECT_FALSE(f.s.registered_hotkeys.read([](const auto& r) { return r.has_value(); }));
  EXPECT_EQ(f.app.services.calls(), (Strings{"refresh_tray_menu"}));

  auto again = f.app.invoke("hotkey_capture_start");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "快捷键录入已经开始。");
  EXPECT_TRUE(f.s.hotkey_capture_active.load());

  // While capturing, a swap is refused untouched.
  f.registrar->clear_calls();
  auto swap = reregister_hotkeys(f.s);
  ASSERT_FALSE(swap);
  EXPECT_EQ(swap.error(), "请先结束快捷键录入，再保存快捷键设置。");
  EXPECT_TRUE(f.registrar->calls().empty());
}

TEST_F(HotkeyCapture, UnregisterFailuresAreLoggedAndSkipped) {
  base::log::Capture logs;
  f.registrar->fail_unregister(true);
  ASSERT_TRUE(f.app.invoke("hotkey_capture_start"));
  EXPECT_TRUE(logs.contains("hotkey: unregister CmdOrCtrl+Q failed: unregister refused"));
  EXPECT_FALSE(f.s.registered_hotkeys.read([](const auto& r) { return r.has_value(); }));
}

TEST_F(HotkeyCapture, CancelRegistersAgainOrStaysCapturing) {
  f.app.services.clear_calls();
  ASSERT_EQ(*f.app.invoke("hotkey_capture_cancel"), nullptr);  // no capture: nothing happens
  EXPECT_TRUE(f.registrar->calls().empty());
  EXPECT_TRUE(f.app.services.calls().empty());

  ASSERT_TRUE(f.app.invoke("hotkey_capture_start"));
  f.registrar->fail("CmdOrCtrl+Q");
  base::log::Capture logs;
  auto failed = f.app.invoke("hotkey_capture_cancel");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "全局快捷键恢复失败，请重试：shortcut CmdOrCtrl+Q is taken");
  EXPECT_TRUE(logs.contains("could not resume global hotkeys: shortcut CmdOrCtrl+Q is taken"));
  EXPECT_TRUE(f.s.hotkey_capture_active.load());
  EXPECT_TRUE(f.registrar->registered().empty());
  EXPECT_FALSE(f.app.invoke("hotkey_capture_start"));

  f.registrar->fail("CmdOrCtrl+Q", false);
  ASSERT_TRUE(f.app.invoke("hotkey_capture_cancel"));
  EXPECT_FALSE(f.s.hotkey_capture_active.load());
  EXPECT_EQ(f.registrar->registered(), default_registrations());
}

TEST_F(HotkeyCapture, StartWithNothingRegisteredStillCaptures) {
  f.s.registered_hotkeys.write([](auto& r) { r.reset(); });
  f.app.services.clear_calls();
  ASSERT_TRUE(f.app.invoke("hotkey_capture_start"));
  EXPECT_TRUE(f.s.hotkey_capture_active.load());
  EXPECT_EQ(f.app.services.calls(), (Strings{"refresh_tray_menu"}));
}

TEST_F(HotkeyCapture, WithoutTheRecoveryShortcutPassthroughIsSwitchedOff) {
  auto start = f.live();
  start.hotkeys["recover_interaction"] = "";
  f.set_live(start);
  ASSERT_TRUE(reregister_hotkeys(f.s));
  EXPECT_EQ(f.privacy->calls, (Strings{"click_through off"}));

  // Also when the swap fails, and a failure to switch it off is logged.
  base::log::Capture logs;
  f.privacy->fail_click_through = "bar gone";
  start.hotkeys["start_listen"] = "Ctrl+Alt+Y";
  f.set_live(start);
  f.registrar->fail("Ctrl+Alt+Y");
  auto swap = reregister_hotkeys(f.s);
  ASSERT_FALSE(swap);
  EXPECT_EQ(swap.error(), "快捷键未能注册，已尝试恢复原设置：shortcut Ctrl+Alt+Y is taken");
  EXPECT_TRUE(logs.contains("restoring mouse interaction after hotkey failure: bar gone"));
  EXPECT_TRUE(logs.contains("hotkey swap failed: shortcut Ctrl+Alt+Y is taken"));
  EXPECT_TRUE(f.registrar->registered().contains("CmdOrCtrl+Alt+T"));  // put back
}

TEST_F(HotkeyCapture, QuitStopsVoiceAndCaptureThenExits) {
  f.app.services.clear_calls();
  ASSERT_EQ(*f.app.invoke("quit_application"), nullptr);
  EXPECT_EQ(f.app.services.calls(), (Strings{"listen::stop", "dictation::stop", "capture_control::stop_capture"}));
  EXPECT_EQ(f.app.shell.exit_code(), 0);
}

}  // namespace
}  // namespace nelvo::commands::config
