#include "base/fs.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>

#include "support/child.hpp"

namespace nelvo::base {
namespace {
namespace fs = std::filesystem;

unsigned mode_of(const fs::path& p) {
  struct stat st{};
  stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

size_t entries(const fs::path& dir) {
  return static_cast<size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator{}));
}

TEST(Fs, WriteAtomicReplacesAndKeepsMode) {
  nelvo::testing::TempDir dir;
  nelvo::testing::ScopedUmask umask(0);  // private from the first byte whatever the umask
  auto file = dir / "keys.json";
  ASSERT_TRUE(write_atomic(file, "one", 0600));
  ASSERT_TRUE(write_atomic(file, "two", 0600));
  EXPECT_EQ(read_file(file), "two");
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_FALSE(fs::exists(dir / "keys.json.tmp"));
  ASSERT_TRUE(write_atomic(dir / "session.bin", "s", 0600, TempName::random()));
  ASSERT_TRUE(write_atomic(dir / "platform-session.bin", "p", 0600, TempName::named("platform-session.x.tmp")));
  EXPECT_EQ(read_file(dir / "platform-session.bin"), "p");
  EXPECT_EQ(mode_of(dir / "platform-session.bin"), 0600u);
  EXPECT_EQ(entries(dir.path()), 3u);
}

TEST(Fs, StaleWideTempDoesNotLeakItsMode) {
  nelvo::testing::TempDir dir;
  auto file = dir / "keys.json";
  ASSERT_TRUE(write_atomic(dir / "keys.json.tmp", "stale", 0666));
  chmod((dir / "keys.json.tmp").c_str(), 0666);
  ASSERT_TRUE(write_atomic(file, "fresh", 0600));
  EXPECT_EQ(mode_of(file), 0600u);
}

TEST(Fs, FailuresCarryTheBareSystemText) {
  nelvo::testing::TempDir dir;
  auto file = dir / "config.toml";
  ASSERT_TRUE(write_atomic(file, "old"));
  auto bad = write_atomic(dir / "missing" / "config.toml", "new");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "No such file or directory");
  EXPECT_EQ(read_file(file), "old");
  EXPECT_FALSE(read_file(dir / "nope"));
}

// A folder in the target's place makes the rename fail: the old target stays,
// the fixed sibling stays beside it (the next write replaces it), a fresh name goes.
TEST(Fs, FailedRenameKeepsTheTargetAndOnlyTheSiblingTemp) {
  struct Case {
    const char* name;
    TempName temp;
    size_t left;  // entries in the folder afterwards
  } cases[] = {
      {"sibling", TempName::sibling(), 2},
      {"random", TempName::random(), 1},
      {"named", TempName::named("t.tmp"), 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    nelvo::testing::TempDir dir;
    auto target = dir / "config.toml";
    fs::create_directories(target / "inner");
    auto r = write_atomic(target, "new", 0600, c.temp);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Is a directory");
    EXPECT_TRUE(fs::is_directory(target / "inner"));
    EXPECT_EQ(entries(dir.path()), c.left);
    if (c.left == 2) {
      EXPECT_EQ(read_file(dir / "config.toml.tmp"), "new");
    }
  }
}

TEST(Fs, CreateExclusiveMakesOnlyNewPrivateFiles) {
  nelvo::testing::TempDir dir;
  nelvo::testing::ScopedUmask umask(0);  // private from the first byte whatever the umask
  auto file = dir / "prompt.txt";
  ASSERT_TRUE(create_exclusive(file, "first", 0600));
  EXPECT_EQ(read_file(file), "first");
  EXPECT_EQ(mode_of(file), 0600u);

  auto again = create_exclusive(file, "second", 0600);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "File exists");
  EXPECT_EQ(read_file(file), "first");

  // A link in the name's place is never followed, not even a dangling one.
  fs::create_symlink(dir / "elsewhere", dir / "link");
  EXPECT_FALSE(create_exclusive(dir / "link", "x", 0600));
  EXPECT_FALSE(fs::exists(dir / "elsewhere"));
  EXPECT_EQ(create_exclusive(dir / "no" / "such", "x", 0600).error(), "No such file or directory");
}

// A file that takes no more bytes (a size limit, in a child): the error is the
// system's and no half file remains.
TEST(Fs, CreateExclusiveRemovesWhatItCouldNotFill) {
  nelvo::testing::TempDir dir;
  int code = nelvo::testing::run_forked([&] {
    struct rlimit limit{4, 4};
    ::signal(SIGXFSZ, SIG_IGN);
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 2;
    auto r = create_exclusive(dir / "big", "more than four bytes", 0600);
    if (r || r.error() != "File too large") return 3;
    return fs::exists(dir / "big") ? 4 : 0;
  });
  EXPECT_EQ(code, 0);
}

}  // namespace
}  // namespace nelvo::base
