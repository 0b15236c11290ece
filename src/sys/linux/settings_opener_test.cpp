#include "sys/settings_opener.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "support/child.hpp"

namespace nelvo::sys {
namespace {

TEST(SysSettingsOpener, NotInstalledIsAClearError) {
  testing::TempDir dir;
  // A program in the current folder or a relative PATH entry is never used.
  std::ofstream(std::filesystem::path(dir.path()) / "gnome-control-center") << "#!/bin/sh\n";
  ::chmod((std::filesystem::path(dir.path()) / "gnome-control-center").c_str(), 0755);
  testing::ScopedEnv path("PATH", "relative/bin:.:");
  auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  auto r = system_settings_opener().open(SettingsPage::Microphone);
  std::filesystem::current_path(cwd);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "The system settings cannot be opened: gnome-control-center is not installed");
}

TEST(SysSettingsOpener, StartsTheInstalledProgramWithThePanel) {
  testing::TempDir dir;
  auto program = std::filesystem::path(dir.path()) / "gnome-control-center";
  auto out = std::filesystem::path(dir.path()) / "args";
  auto fifo = std::filesystem::path(dir.path()) / "done";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::ofstream(program) << "#!/bin/sh\necho \"$@\" > " << out.string() << "\necho x > " << fifo.string() << "\n";
  ::chmod(program.c_str(), 0755);
  testing::ScopedEnv path("PATH", dir.path() + ":/usr/bin:/bin");
  ASSERT_TRUE(system_settings_opener().open(SettingsPage::Microphone));
  // Reading the fifo waits until the program has written its arguments.
  std::string line;
  std::ifstream(fifo) >> line;
  std::ifstream args(out);
  std::getline(args, line);
  EXPECT_EQ(line, "sound");
}

}  // namespace
}  // namespace nelvo::sys
