#include "lib/crash_log.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/fs.hpp"
#include "support/child.hpp"
#include "sys/fake/fake_folders.hpp"
#include "sys/fake/fake_message_box.hpp"

namespace nelvo::lib {
namespace {

using nelvo::testing::ScopedEnv;
using nelvo::testing::TempDir;

TEST(CrashLog, FolderRules) {
  TempDir home, tmp;
  sys::fake::FakeFolders folders;
  folders.home_dir = home.path();
  folders.temp_dir = tmp.path();
  struct Case {
    std::optional<std::string> env;
    std::optional<std::filesystem::path> home;
    std::filesystem::path want;
  } cases[] = {
      {"/srv/orlendo-data", home.path(), "/srv/orlendo-data"},
      {"data", home.path(), tmp / ".orlendo"},
      {"", home.path(), tmp / ".orlendo"},
      {std::nullopt, home.path(), home / ".orlendo"},
      {std::nullopt, std::nullopt, tmp / ".orlendo"},
      {std::nullopt, std::filesystem::path("relative/home"), tmp / ".orlendo"},
  };
  for (const auto& c : cases) {
    ScopedEnv env("ORLENDO_DATA_DIR", c.env);
    folders.home_dir = c.home;
    EXPECT_EQ(crash_folder(folders), c.want) << c.env.value_or("(unset)");
  }
}

TEST(CrashLog, RewrittenEachTimeAndBoxNamesPath) {
  TempDir dir;
  ScopedEnv env("ORLENDO_DATA_DIR", dir.path());
  sys::fake::FakeFolders folders;
  sys::fake::FakeMessageBox box;
  report_startup_failure("first", folders, box);
  report_startup_failure("panicked at a.cpp:1:2:\nsecond", folders, box);
  auto text = base::read_file(dir / "crash.log");
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "Orlendo failed to start: panicked at a.cpp:1:2:\nsecond\n");
  auto shown = box.shown();
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[1].title, "Orlendo failed to start");
  EXPECT_EQ(shown[1].text, "panicked at a.cpp:1:2:\nsecond\n\nDetails: " + (dir / "crash.log").string());
  EXPECT_EQ(shown[1].icon, sys::MessageIcon::Error);
}

TEST(CrashLog, UnwritableFolderStillShowsThePath) {
  if (geteuid() == 0) GTEST_SKIP() << "root writes anywhere";
  TempDir dir;
  std::filesystem::path locked = dir / "locked";
  std::filesystem::create_directories(locked);
  chmod(locked.c_str(), 0500);
  ScopedEnv env("ORLENDO_DATA_DIR", (locked / "inner").string());
  sys::fake::FakeFolders folders;
  sys::fake::FakeMessageBox box;
  report_startup_failure("boom", folders, box);
  ASSERT_EQ(box.shown().size(), 1u);
  EXPECT_EQ(box.shown()[0].text, "boom\n\nDetails: " + (locked / "inner" / "crash.log").string());
  EXPECT_FALSE(std::filesystem::exists(locked / "inner" / "crash.log"));
}

TEST(CrashLog, FileInPlaceOfFolderIsIgnored) {
  TempDir dir;
  std::filesystem::path blocker = dir / "blocker";
  ASSERT_TRUE(base::write_atomic(blocker, "x"));
  ScopedEnv env("ORLENDO_DATA_DIR", blocker.string());
  sys::fake::FakeFolders folders;
  sys::fake::FakeMessageBox box;
  report_startup_failure("boom", folders, box);
  ASSERT_EQ(box.shown().size(), 1u);
  EXPECT_EQ(box.shown()[0].text, "boom\n\nDetails: " + (blocker / "crash.log").string());
}

}  // namespace
}  // namespace nelvo::lib
