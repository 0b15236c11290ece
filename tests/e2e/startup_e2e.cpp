// The real program under Xvfb: it starts, logs, and exits cleanly on SIGTERM.
#include <gtest/gtest.h>

#include <fstream>

#include "support/child.hpp"

namespace {

TEST(StartupE2E, StartsAndExitsOnTerminate) {
  auto dir = nelvo::testing::TempDir();
  nelvo::testing::Child child({NELVO_ORLENDO_BIN}, {{"ORLENDO_DATA_DIR", dir.path()}, {"ORLENDO_LOG", "nelvo_lib=info"}, {"XDG_DATA_HOME", dir.path()}});
  ASSERT_TRUE(child.wait_stderr_contains("setup: started", std::chrono::seconds(20))) << child.stderr_text();
  child.terminate();
  auto code = child.wait(std::chrono::seconds(20));
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 0) << child.stderr_text();
}

size_t count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Chinese text needs an installed font that covers it: without one the
// program says so once, naming the package; with the usual fonts, nothing.
TEST(StartupE2E, ANeedForAChineseFontIsLoggedOnce) {
  constexpr const char* kWarning = "no installed font covers Chinese text";
  for (bool cjk : {false, true}) {
    auto dir = nelvo::testing::TempDir();
    std::map<std::string, std::string> env{{"ORLENDO_DATA_DIR", dir.path()},
                                           {"ORLENDO_LOG", "nelvo_lib=info,nelvo_lib::fonts=debug"},
                                           {"XDG_DATA_HOME", dir.path()}};
    if (!cjk) {
      // Only the Latin faces, with a cache of their own.
      std::ofstream(dir / "fonts.conf") << "<?xml version=\"1.0\"?><fontconfig>"
                                           "<dir>/usr/share/fonts/truetype/dejavu</dir><cachedir>"
                                        << (dir / "cache").string() << "</cachedir></fontconfig>";
      env["FONTCONFIG_FILE"] = (dir / "fonts.conf").string();
    }
    nelvo::testing::Child child({NELVO_ORLENDO_BIN}, env);
    ASSERT_TRUE(child.wait_stderr_contains("fonts: ", std::chrono::seconds(20))) << child.stderr_text();
    child.terminate();
    ASSERT_TRUE(child.wait(std::chrono::seconds(20)).has_value());
    const std::string log = child.stderr_text();
    if (cjk) {
      EXPECT_EQ(count(log, kWarning), 0u) << log;
    } else {
      EXPECT_EQ(count(log, kWarning), 1u) << log;
      EXPECT_NE(log.find("fonts-noto-cjk"), std::string::npos) << log;
    }
  }
}

}  // namespace
