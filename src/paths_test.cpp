#include "paths.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "base/fs.hpp"
#include "base/panic.hpp"
#include "platform/session.hpp"
#include "support/child.hpp"
#include "sys/fake/fake_folders.hpp"

namespace nelvo::paths {
namespace {

using nelvo::testing::ScopedEnv;
using nelvo::testing::TempDir;
namespace fs = std::filesystem;

std::string panic_text(const std::function<void()>& fn) {
  auto old = base::set_panic_hook(nullptr);
  std::string text;
  try {
    fn();
  } catch (const base::Panic& p) {
    text = p.text;
  }
  base::set_panic_hook(old);
  return text;
}

TEST(Paths, DataDirResolution) {
  TempDir home;
  sys::fake::FakeFolders folders;
  folders.home_dir = home.path();
  {
    ScopedEnv env("ORLENDO_DATA_DIR", std::nullopt);
    EXPECT_EQ(data_dir(folders), home / ".orlendo-commercial");
    EXPECT_TRUE(fs::is_directory(home / ".orlendo-commercial"));
  }
  {
    fs::path override_dir = home / "nested" / "data";
    ScopedEnv env("ORLENDO_DATA_DIR", override_dir.string());
    EXPECT_EQ(data_dir(folders), override_dir);
    EXPECT_TRUE(fs::is_directory(override_dir));
  }
}

TEST(Paths, DataDirPanics) {
  TempDir home;
  sys::fake::FakeFolders folders;
  folders.home_dir = home.path();
  struct Case {
    std::optional<std::string> env;
    bool has_home;
    const char* want;
  } cases[] = {
      {"data", true, "ORLENDO_DATA_DIR must be absolute"},
      {"", true, "ORLENDO_DATA_DIR must be absolute"},
      {std::nullopt, false, "no home dir"},
  };
  for (const auto& c : cases) {
    ScopedEnv env("ORLENDO_DATA_DIR", c.env);
    folders.home_dir = c.has_home ? std::optional<fs::path>(home.path()) : std::nullopt;
    EXPECT_NE(panic_text([&] { data_dir(folders); }).find(c.want), std::string::npos) << c.want;
  }
  fs::path file = home / "file";
  ASSERT_TRUE(base::write_atomic(file, "x"));
  ScopedEnv env("ORLENDO_DATA_DIR", (file / "sub").string());
  EXPECT_NE(panic_text([&] { data_dir(folders); }).find("create Orlendo data directory"), std::string::npos);
}

TEST(Paths, AccountDirectoryTable) {
  TempDir data;
  ScopedEnv env("ORLENDO_DATA_DIR", data.path());
  sys::fake::FakeFolders folders;
  const std::string mixed = "0123456789abcdefABCDEF0123456789";
  struct Case {
    std::string key;
    bool is_account;
  } cases[] = {
      {mixed, true},
      {std::string(32, 'f'), true},
      {std::string(31, 'a'), false},
      {std::string(33, 'a'), false},
      {std::string(31, 'a') + "g", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_account_key(c.key), c.is_account) << c.key;
    fs::path want = c.is_account ? fs::path(data.path()) / "accounts" / c.key : fs::path(data.path());
    EXPECT_EQ(account_dir(folders, c.key), want) << c.key;
    EXPECT_TRUE(fs::is_directory(want));
  }
}

// The data directory and each account's folder are the owner's alone, even
// under a umask that would let everyone in; an existing one that others can
// write is narrowed and still used, and one another user made is refused.
TEST(Paths, CreatedFoldersArePrivate) {
  TempDir root;
  nelvo::testing::ScopedUmask umask(0);
  sys::fake::FakeFolders folders;
  auto mode = [](const fs::path& p) { return fs::status(p).permissions() & fs::perms::all; };
  const auto owner = fs::perms::owner_all;
  ScopedEnv env("ORLENDO_DATA_DIR", (root / "parent" / "data").string());
  fs::path account = account_dir(folders, std::string(32, 'c'));
  EXPECT_EQ(mode(root / "parent" / "data"), owner);
  EXPECT_EQ(mode(root / "parent" / "data" / "accounts"), owner);
  EXPECT_EQ(mode(account), owner);
  EXPECT_EQ(mode(root / "parent"), fs::perms::all);  // not ours: the usual mode

  fs::create_directories(root / "shared");
  fs::permissions(root / "shared", fs::perms::all);
  ScopedEnv existing("ORLENDO_DATA_DIR", (root / "shared").string());
  EXPECT_EQ(data_dir(folders), root / "shared");
  EXPECT_EQ(mode(root / "shared"), owner);

  if (::geteuid() != 0) GTEST_SKIP() << "a folder of another user's needs root";
  fs::create_directories(root / "planted");
  ASSERT_EQ(::chown((root / "planted").c_str(), nelvo::testing::unused_uid(), 0), 0);
  ScopedEnv planted("ORLENDO_DATA_DIR", (root / "planted").string());
  EXPECT_NE(panic_text([&] { data_dir(folders); }).find((root / "planted").string() + " belongs to user"),
            std::string::npos);
}

TEST(Paths, CurrentAccountFollowsSession) {
  TempDir data;
  ScopedEnv env("ORLENDO_DATA_DIR", data.path());
  sys::fake::FakeFolders folders;
  platform::replace_session({});
  EXPECT_EQ(current_account_dir(folders), fs::path(data.path()));
  platform::Session s;
  s.token = "t";
  s.account_key = std::string(32, 'a');
  platform::replace_session(s);
  EXPECT_EQ(current_account_dir(folders), fs::path(data.path()) / "accounts" / std::string(32, 'a'));
  platform::replace_session({});
}

}  // namespace
}  // namespace nelvo::paths
