#include "lib/stand_ins.hpp"

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "lib/commands.hpp"
#include "shell/headless/headless_shell.hpp"
#include "support/recording_services.hpp"
#include "sys/fake/fake_folders.hpp"
#include "sys/fake/fake_mic_consent.hpp"

namespace nelvo::lib {
namespace {

TEST(StandIns, AskSendStartsNoRunAndSaysSo) {
  shell::headless::HeadlessShell shell;
  StandInServices stand_ins;
  testing::RecordingServices windows;
  sys::fake::FakeMicConsent mic;
  sys::fake::FakeSettingsOpener settings;
  sys::fake::FakeFolders folders;
  state::Managed managed;
  managed.manage(std::make_shared<state::AppState>(
      state::Services{windows, stand_ins, stand_ins, stand_ins, mic, settings, folders}));
  {
    auto& s = managed.get();
    std::lock_guard lock(s.gate_lock);
    s.gate = state::Gate::Main;
  }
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
}

// Nothing is marked, but the shell's windows count as verified once there are any.
TEST(StandIns, CapturePolicyCountsTheShellsWindows) {
  shell::headless::HeadlessShell shell;
  StandInCapturePolicy policy(shell);
  EXPECT_FALSE(policy.supported());
  auto none = policy.apply_capture_policy(0, true, true);
  EXPECT_EQ(none.outcome, privacy::CapturePolicyReport::Outcome::Unverified);
  for (const char* label : {"bar", "alert"}) {
    shell::WindowSpec spec;
    spec.label = label;
    ASSERT_TRUE(shell.create_window(spec));
  }
  auto two = policy.apply_capture_policy(1, false, false);
  EXPECT_EQ(two.outcome, privacy::CapturePolicyReport::Outcome::Verified);
  EXPECT_EQ(two.window_count, 2u);
  EXPECT_EQ(two.failed_count, 0u);
  EXPECT_FALSE(two.requested);
  EXPECT_TRUE(two.required);
}

}  // namespace
}  // namespace nelvo::lib
