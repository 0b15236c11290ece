// The real program under Xvfb: it starts, logs, and exits cleanly on SIGTERM.
#include <gtest/gtest.h>

#include "support/child.hpp"

TEST(StartupE2E, StartsAndExitsOnTerminate) {
  auto dir = nelvo::testing::TempDir();
  nelvo::testing::Child child({NELVO_ORLENDO_BIN}, {{"ORLENDO_DATA_DIR", dir.path()}, {"ORLENDO_LOG", "nelvo_lib=info"}, {"XDG_DATA_HOME", dir.path()}});
  ASSERT_TRUE(child.wait_stderr_contains("setup: started", std::chrono::seconds(20))) << child.stderr_text();
  child.terminate();
  auto code = child.wait(std::chrono::seconds(20));
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 0) << child.stderr_text();
}
