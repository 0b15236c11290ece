#include "base/fs.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/child.hpp"

namespace nelvo::base {
namespace {

unsigned mode_of(const std::filesystem::path& p) {
  struct stat st{};
  stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

TEST(Fs, WriteAtomicReplacesAndKeepsMode) {
  nelvo::testing::TempDir dir;
  auto file = dir / "keys.json";
  ASSERT_TRUE(write_atomic(file, "one", 0600));
  ASSERT_TRUE(write_atomic(file, "two", 0600));
  EXPECT_EQ(read_file(file), "two");
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_FALSE(std::filesystem::exists(dir / "keys.json.tmp"));
  ASSERT_TRUE(write_atomic(dir / "session.bin", "s", 0600, TempName::Random));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 2);
}

TEST(Fs, StaleWideTempDoesNotLeakItsMode) {
  nelvo::testing::TempDir dir;
  auto file = dir / "keys.json";
  ASSERT_TRUE(write_atomic(dir / "keys.json.tmp", "stale", 0666));
  chmod((dir / "keys.json.tmp").c_str(), 0666);
  ASSERT_TRUE(write_atomic(file, "fresh", 0600));
  EXPECT_EQ(mode_of(file), 0600u);
}

TEST(Fs, FailureLeavesTargetIntact) {
  nelvo::testing::TempDir dir;
  auto file = dir / "config.toml";
  ASSERT_TRUE(write_atomic(file, "old"));
  auto bad = write_atomic(dir / "missing" / "config.toml", "new");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().find("missing"), std::string::npos);
  EXPECT_EQ(read_file(file), "old");
  EXPECT_FALSE(read_file(dir / "nope"));
}

}  // namespace
}  // namespace nelvo::base
