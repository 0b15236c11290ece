#include "lib/stand_ins.hpp"

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "lib/commands.hpp"
#include "shell/headless/headless_shell.hpp"
#include "sys/fake/fake_data_protection.hpp"
#include "sys/fake/fake_folders.hpp"
#include "sys/fake/fake_mic_consent.hpp"

namespace nelvo::lib {
namespace {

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
