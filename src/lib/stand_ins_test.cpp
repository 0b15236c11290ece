#include "lib/stand_ins.hpp"

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "lib/commands.hpp"
#include "lib/voice_service.hpp"
#include "shell/headless/headless_shell.hpp"
#include "sys/fake/fake_data_protection.hpp"
#include "sys/fake/fake_folders.hpp"
#include "sys/fake/fake_mic_consent.hpp"

namespace nelvo::lib {
namespace {

TEST(StandIns, AskSendStartsNoRunAndSaysSo) {
  shell::headless::HeadlessShell shell;
  StandInServices stand_ins(shell);
  sys::fake::FakeMicConsent mic;
  sys::fake::FakeSettingsOpener settings;
  sys::fake::FakeFolders folders;
  sys::fake::FakeDataProtection protection;
  state::Managed managed;
  AppVoiceService voice(shell, managed);
  managed.manage(std::make_shared<state::AppState>(
      state::Services{stand_ins, stand_ins, voice, stand_ins, mic, settings, folders, protection}));
  managed.get().gate.write([](state::Gate& gate) { gate = state::Gate::Main; });
  shell.set_invoke_handler([&](shell::InvokeRequest req, shell::Reply reply) {
    dispatch(shell, managed, std::move(req), std::move(reply));
  });
  base::log::Capture log;
  auto reply = shell.invoke("bar", "ask_send", shell::Json{{"text", "hello"}, {"attachments", shell::Json::array()}});
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(*reply, false);
  EXPECT_TRUE(log.contains("ask: the ask pipeline is not built in this version; nothing was sent"));
  // Nothing queued: the exit clean-up and the gate find no runs.
  EXPECT_TRUE(stand_ins.take_runs().empty());
  stand_ins.stop_side_buttons();
  EXPECT_TRUE(log.contains("mouse_bindings::quit: not built in this version; nothing done"));
}

TEST(StandIns, StartupWindowsAreTheWorkspaceSizes) {
  shell::headless::HeadlessShell shell;
  StandInServices stand_ins(shell);
  ASSERT_TRUE(stand_ins.create_startup_windows("#3a7294"));
  auto bar = std::static_pointer_cast<shell::headless::HeadlessWindow>(shell.window("bar"));
  auto alert = std::static_pointer_cast<shell::headless::HeadlessWindow>(shell.window("alert"));
  ASSERT_TRUE(bar && alert);
  EXPECT_EQ(bar->spec().width, 172);
  EXPECT_EQ(bar->spec().height, 64);
  EXPECT_EQ(bar->spec().background, "#3a729415");
  EXPECT_EQ(alert->spec().width, 340);
  EXPECT_FALSE(alert->is_visible());
  // A second start-up in the same shell fails with the shell's reason.
  EXPECT_FALSE(stand_ins.create_startup_windows("#3a7294"));
}

}  // namespace
}  // namespace nelvo::lib
