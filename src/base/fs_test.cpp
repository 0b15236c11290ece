#include "base/fs.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <functional>

#include "base/log.hpp"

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

namespace nelvo::base {
namespace {

// A folder someone else made first (in the test: a uid that is not ours, or
// as root a folder given to an unused uid), a link in the folder's place or a
// file there is refused; ours but writable by group or others is narrowed.
TEST(Fs, PrivateFolderIsOnlyEverOurOwn) {
  const bool root = ::geteuid() == 0;
  struct Case {
    const char* name;
    std::function<void(const fs::path& dir)> plant;
    uid_t owner;
    const char* refusal;  // nullptr: opened
    unsigned mode_after;  // 0: not a folder
    bool narrowed;
  } cases[] = {
      {"missing", [](const fs::path&) {}, ::geteuid(), nullptr, 0700, false},
      {"ours, group-writable (umask 002)", [](const fs::path& d) { fs::create_directory(d); ::chmod(d.c_str(), 0775); },
       ::geteuid(), nullptr, 0700, true},
      {"ours, writable by all", [](const fs::path& d) { fs::create_directory(d); ::chmod(d.c_str(), 0777); },
       ::geteuid(), nullptr, 0700, true},
      {"ours, readable by others", [](const fs::path& d) { fs::create_directory(d); ::chmod(d.c_str(), 0755); },
       ::geteuid(), nullptr, 0755, false},
      {"another user's", [](const fs::path& d) { fs::create_directory(d); ::chmod(d.c_str(), 0777); },
       ::geteuid() + 1, "belongs to user", 0777, false},
      {"a link to a folder of ours",
       [](const fs::path& d) {
         fs::create_directory(d.string() + "-real");
         fs::create_directory_symlink(d.string() + "-real", d);
       },
       ::geteuid(), "is a symbolic link", 0, false},
      {"a file", [](const fs::path& d) { ASSERT_TRUE(write_atomic(d, "x")); }, ::geteuid(), "is not a folder", 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    nelvo::testing::TempDir tmp;
    const auto dir = tmp / "data";
    c.plant(dir);
    base::log::Capture logs;
    auto opened = open_private_dir(dir, c.owner);
    if (c.refusal) {
      if (opened) {
        ADD_FAILURE() << "accepted";
        continue;
      }
      EXPECT_NE(opened.error().find(c.refusal), std::string::npos) << opened.error();
      EXPECT_NE(opened.error().find(dir.string()), std::string::npos) << opened.error();
    } else {
      if (!opened) {
        ADD_FAILURE() << opened.error();
        continue;
      }
      EXPECT_TRUE(fs::is_directory(dir));
    }
    if (c.mode_after) {
      EXPECT_EQ(mode_of(dir), c.mode_after);
    }
    EXPECT_EQ(logs.contains("narrowed to 0700"), c.narrowed);
  }
  if (!root) GTEST_SKIP() << "giving a folder to another user needs root";
  nelvo::testing::TempDir tmp;
  const auto dir = tmp / "planted";
  fs::create_directory(dir);
  ASSERT_EQ(::chown(dir.c_str(), nelvo::testing::unused_uid(), 0), 0);
  auto opened = create_private_dir(dir);
  ASSERT_FALSE(opened);
  EXPECT_NE(opened.error().find("belongs to user " + std::to_string(nelvo::testing::unused_uid())), std::string::npos)
      << opened.error();
}

// The checks are made on the file opened, so a link cannot swap it after them.
TEST(Fs, TrustedFilesAreCheckedOnTheFileOpened) {
  const uid_t me = ::geteuid();
  struct Case {
    const char* name;
    unsigned mode;
    bool link;  // the name is a link to the file
    Trust trust;
    const char* refusal;  // nullptr: read
  } cases[] = {
      {"private", 0600, false, private_file(), nullptr},
      {"private, owner read only", 0400, false, private_file(), nullptr},
      {"group may read", 0640, false, private_file(), "must belong to this user with mode 0600"},
      {"others may read", 0604, false, private_file(), "must belong to this user with mode 0600"},
      {"another owner expected", 0600, false, private_file(me + 1), "must belong to this user with mode 0600"},
      {"a link", 0600, true, private_file(), "is a symbolic link"},
      {"a link, followed where allowed", 0640, true, Trust{me, true, 027, true}, nullptr},
      {"group-writable settings", 0664, false, Trust{me, true, 022, true}, "be writable by its owner only"},
      {"readable settings", 0644, false, Trust{me, true, 022, true}, nullptr},
      {"a key others may read", 0644, true, Trust{me, true, 027, true}, "readable by no other user"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    nelvo::testing::TempDir dir;
    ASSERT_TRUE(write_atomic(dir / "file", "bytes", 0600));
    ASSERT_EQ(::chmod((dir / "file").c_str(), c.mode), 0);
    fs::path name = dir / "file";
    if (c.link) {
      name = dir / "link";
      fs::create_symlink(dir / "file", name);
    }
    auto read = read_trusted(name, c.trust);
    if (c.refusal) {
      if (read) {
        ADD_FAILURE() << "accepted";
        continue;
      }
      EXPECT_NE(read.error().find(c.refusal), std::string::npos) << read.error();
    } else {
      if (!read) {
        ADD_FAILURE() << read.error();
        continue;
      }
      EXPECT_EQ(read->value_or(""), "bytes");
    }
  }
  nelvo::testing::TempDir dir;
  // Missing is no error; a FIFO is refused without waiting for a writer.
  auto missing = read_trusted(dir / "none", private_file());
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  auto fifo = read_trusted(dir / "fifo", private_file());
  ASSERT_FALSE(fifo);
  EXPECT_NE(fifo.error().find("is not a regular file"), std::string::npos) << fifo.error();
  // Created private when asked to create.
  auto made = open_trusted(dir / "made", O_WRONLY | O_CREAT, private_file());
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(mode_of(dir / "made"), 0600u);

  if (me != 0) GTEST_SKIP() << "giving a file to another user needs root";
  ASSERT_EQ(::chown((dir / "made").c_str(), nelvo::testing::unused_uid(), 0), 0);
  auto theirs = read_trusted(dir / "made", private_file());
  ASSERT_FALSE(theirs);
  EXPECT_NE(theirs.error().find("belongs to user " + std::to_string(nelvo::testing::unused_uid())), std::string::npos);
}

}  // namespace
}  // namespace nelvo::base
