// The real program under Xvfb: it starts, logs, and exits cleanly on SIGTERM.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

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

// A signed-out start talks only to its own service and to local model
// servers: it loads none of the TLS, HTTP, speech or sound libraries.
TEST(StartupE2E, ASignedOutStartLoadsNoTlsSpeechOrSoundLibrary) {
  auto dir = nelvo::testing::TempDir();
  nelvo::testing::Child child({NELVO_ORLENDO_BIN}, {{"ORLENDO_DATA_DIR", dir.path()},
                                                    {"ORLENDO_LOG", "nelvo_lib=info,nelvo_lib::net::http=debug"},
                                                    {"XDG_DATA_HOME", dir.path()}});
  // The sign-in page's first request and the service's look for a local model
  // server; each is logged once its transport is set up.
  ASSERT_TRUE(child.wait_stderr_contains("/v1/updates/", std::chrono::seconds(30))) << child.stderr_text();
  ASSERT_TRUE(child.wait_stderr_contains("/api/tags", std::chrono::seconds(30))) << child.stderr_text();
  std::ifstream maps("/proc/" + std::to_string(child.pid()) + "/maps");
  std::string mapped((std::istreambuf_iterator<char>(maps)), std::istreambuf_iterator<char>());
  for (const char* lib : {"/libcurl", "/libssl.so", "/libcrypto.so", "/libgnutls.so", "/libpocketsphinx.so",
                          "/libpulse.so", "/libpulse-simple.so"}) {
    EXPECT_EQ(mapped.find(lib), std::string::npos) << lib;
  }
  child.terminate();
  EXPECT_TRUE(child.wait(std::chrono::seconds(20)).has_value());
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
