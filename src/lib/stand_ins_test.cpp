#include "lib/stand_ins.hpp"

#include <gtest/gtest.h>

#include "shell/headless/headless_shell.hpp"

namespace nelvo::lib {
namespace {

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
