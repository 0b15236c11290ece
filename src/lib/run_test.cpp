#include "lib/run.hpp"

#include <gtest/gtest.h>

namespace nelvo::lib {
namespace {

TEST(SetupExit, RunningTheExitCleanUpTwiceIsHarmless) {
  RecordingNeighbours n;
  on_run_event(n, shell::RunEvent::Ready);
  EXPECT_TRUE(n.calls().empty());
  on_run_event(n, shell::RunEvent::ExitRequested);
  on_run_event(n, shell::RunEvent::Exit);
  std::vector<std::string> once{"listen::stop", "dictation::stop", "capture_control::stop_capture",
                                "mouse_bindings::quit"};
  std::vector<std::string> twice = once;
  twice.insert(twice.end(), once.begin(), once.end());
  EXPECT_EQ(n.calls(), twice);
  EXPECT_EQ(n.listen_stop_counter.load(), 2u);
}

}  // namespace
}  // namespace nelvo::lib
