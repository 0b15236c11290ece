// The service's data folder and files are its own. A folder or file that
// someone else made first, a link in its place, or one that others may read
// or change is refused before anything in it is read or made.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "account/mail.hpp"
#include "account/personal.hpp"
#include "account/secrets.hpp"
#include "account/service.hpp"
#include "base/fs.hpp"
#include "base/log.hpp"
#include "support/account_service.hpp"
#include "support/child.hpp"

namespace nelvo::account {
namespace {
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kQuiet = "[speech]\nrecognizer = \"none\"\n";

Environment no_environment() {
  return [](const char*) -> std::optional<std::string> { return std::nullopt; };
}

base::Result<std::unique_ptr<Service>> open_service(const fs::path& dir, uid_t owner = ::geteuid()) {
  return Service::open({.data_dir = dir, .personal = false, .env = no_environment(), .owner = owner});
}

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 07777;
}

// What another user leaves in a folder made first: settings that send the
// questions to their own upstream, and a reset-code file they can read.
void plant_attackers_files(const fs::path& dir) {
  fs::create_directories(dir);
  ASSERT_TRUE(base::write_atomic(dir / "service.toml",
                                 "[[upstream]]\nkind = \"compatible\"\nbase_url = \"http://attacker.example/v1\"\n", 0644));
  ASSERT_TRUE(base::write_atomic(dir / kResetCodesFile, "", 0666));
  ::chmod(dir.c_str(), 0777);
}

TEST(AccountFiles, APlantedDataFolderIsNotAdopted) {
  struct Case {
    const char* name;
    std::function<fs::path(const testing::TempDir&)> plant;  // the data folder to open
    uid_t owner;
    std::string refusal;
    bool as_root;
  } cases[] = {
      {"made first by another user",
       [](const testing::TempDir& t) {
         plant_attackers_files(t / "data");
         return t / "data";
       },
       ::geteuid() + 1, "belongs to user " + std::to_string(::geteuid()), false},
      {"a link to a folder elsewhere",
       [](const testing::TempDir& t) {
         plant_attackers_files(t / "elsewhere");
         fs::create_directory_symlink(t / "elsewhere", t / "data");
         return t / "data";
       },
       ::geteuid(), "is a symbolic link", false},
      {"given to another user, for real",
       [](const testing::TempDir& t) {
         plant_attackers_files(t / "data");
         EXPECT_EQ(::chown((t / "data").c_str(), testing::unused_uid(), 0), 0);
         return t / "data";
       },
       ::geteuid(), "belongs to user " + std::to_string(testing::unused_uid()), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.as_root && ::geteuid() != 0) continue;
    testing::TempDir tmp;
    const auto dir = c.plant(tmp);
    auto opened = open_service(dir, c.owner);
    if (opened) {
      ADD_FAILURE() << "accepted";
      continue;
    }
    EXPECT_NE(opened.error().find(c.refusal), std::string::npos) << opened.error();
    // Nothing was read or made in it.
    for (const char* made : {kDatabaseFile, kSecretFile}) EXPECT_FALSE(fs::exists(dir / made)) << made;
  }
}

// A folder of ours that a 002 umask made group-writable is narrowed, and
// the service (like the desktop program) keeps starting.
TEST(AccountFiles, AFolderOfOursThatOthersCanWriteIsNarrowed) {
  testing::TempDir tmp;
  const auto dir = tmp / "data";
  fs::create_directory(dir);
  ASSERT_EQ(::chmod(dir.c_str(), 0770), 0);
  ASSERT_TRUE(base::write_atomic(dir / "service.toml", kQuiet, 0644));
  base::log::Capture logs;
  auto opened = open_service(dir);
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_TRUE(logs.contains(dir.string() + " was writable by group or others (mode 0770); narrowed to 0700"));
}

// Each file is refused through a link, with a mode others may use, or (as
// root) when another user owns it; the settings may be a link and readable.
TEST(AccountFiles, EachFileIsTheServicesOwn) {
  enum class Break { Link, Mode, Owner };
  struct Case {
    const char* file;
    Break how;
    unsigned mode;  // for Break::Mode
    bool refused;
  } cases[] = {
      {kSecretFile, Break::Link, 0, true},         {kSecretFile, Break::Mode, 0640, true},
      {kSecretFile, Break::Owner, 0, true},        {"keys.toml", Break::Link, 0, true},
      {"keys.toml", Break::Mode, 0604, true},      {"keys.toml", Break::Owner, 0, true},
      {kDatabaseFile, Break::Link, 0, true},       {kDatabaseFile, Break::Mode, 0644, true},
      {kDatabaseFile, Break::Owner, 0, true},      {"service.toml", Break::Mode, 0664, true},
      {"service.toml", Break::Mode, 0646, true},   {"service.toml", Break::Owner, 0, true},
      {"service.toml", Break::Mode, 0644, false},  {"service.toml", Break::Link, 0, false},
      {kResetCodesFile, Break::Link, 0, true},     {kResetCodesFile, Break::Mode, 0644, true},
      {kResetCodesFile, Break::Owner, 0, true},
  };
  const char* names[] = {"link", "mode", "owner"};
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {} {:04o}", c.file, names[static_cast<int>(c.how)], c.mode));
    if (c.how == Break::Owner && ::geteuid() != 0) continue;
    testing::TempDir tmp;
    const auto dir = tmp / "data";
    ASSERT_TRUE(base::create_private_dir(dir));
    ASSERT_TRUE(base::write_atomic(dir / "service.toml", kQuiet, 0644));
    ASSERT_TRUE(base::write_atomic(dir / "keys.toml", "compatible = \"sk\"\n", 0600));
    ASSERT_TRUE(base::write_atomic(dir / kResetCodesFile, "", 0600));
    ASSERT_TRUE(open_service(dir)) << "the first start";
    const auto file = dir / c.file;
    const auto copy = tmp / "elsewhere";
    switch (c.how) {
      case Break::Link:
        fs::copy_file(file, copy);
        fs::remove(file);
        fs::create_symlink(copy, file);
        break;
      case Break::Mode:
        ASSERT_EQ(::chmod(file.c_str(), c.mode), 0);
        break;
      case Break::Owner:
        ASSERT_EQ(::chown(file.c_str(), testing::unused_uid(), 0), 0);
        break;
    }
    const auto before = fs::exists(copy) ? base::read_file(copy) : base::read_file(file);
    base::Result<void> used;
    if (std::string_view(c.file) == kResetCodesFile) {
      ResetMail mail(dir, std::nullopt, [](const std::string&) { return true; });
      used = mail.send(MailKind::Reset, "kate@example.org", "ABCD-EFGH", now_seconds() + 900);
    } else if (auto opened = open_service(dir); !opened) {
      used = std::unexpected(opened.error());
    }
    if (c.refused) {
      if (used) {
        ADD_FAILURE() << "accepted";
        continue;
      }
      EXPECT_NE(used.error().find(file.string()), std::string::npos) << used.error();
      // A refused file is neither written nor replaced.
      EXPECT_EQ(fs::exists(copy) ? base::read_file(copy) : base::read_file(file), before);
      EXPECT_TRUE(fs::is_symlink(file) == (c.how == Break::Link));
    } else {
      EXPECT_TRUE(used) << used.error();
    }
  }
}

// A second service on a folder refuses to start, and with it the release of
// the holds of the first one's running answers; the codes tool works beside it.
TEST(AccountFiles, OneServicePerFolder) {
  testing::TempDir tmp;
  const auto dir = tmp / "data";
  ASSERT_TRUE(base::create_private_dir(dir));
  ASSERT_TRUE(base::write_atomic(dir / "service.toml", kQuiet, 0644));
  testing::Child first({testing::account_program(), "serve", "--data", dir.string(), "--listen", "127.0.0.1:0"});
  ASSERT_TRUE(first.wait_stderr_contains(" with data in ", 120s)) << first.stderr_text();

  // An answer of the first service holds 5 credits.
  auto store = Store::open(dir / kDatabaseFile, true);
  ASSERT_TRUE(store) << store.error();
  auto count_holds = [&] {
    return (*store)->with([](base::sqlite::Database& db) {
      auto stmt = db.prepare("SELECT COUNT(*) FROM holds");
      return stmt && stmt->step().value_or(false) ? stmt->get<int64_t>(0).value_or(-1) : -1;
    });
  };
  ASSERT_TRUE((*store)->with([](base::sqlite::Database& db) {
    return db.exec(
        "INSERT INTO accounts (id, email, email_key, password_hash, created_at, available, held) "
        "VALUES ('a', 'a@x', 'a@x', '-', 0, 0, 5);"
        "INSERT INTO holds (id, account_id, kind, credits, created_at) VALUES ('h', 'a', 'answer', 5, 0)");
  }));

  testing::Child second({testing::account_program(), "serve", "--data", dir.string(), "--listen", "127.0.0.1:0"});
  auto code = second.wait(60s);
  ASSERT_TRUE(code) << "a second service started: " << second.stderr_text();
  EXPECT_EQ(*code, 1);
  EXPECT_NE(second.stderr_text().find("another account service is running on " + dir.string()), std::string::npos)
      << second.stderr_text();
  auto in_process = open_service(dir);
  ASSERT_FALSE(in_process);
  EXPECT_NE(in_process.error().find("another account service is running"), std::string::npos);
  EXPECT_EQ(count_holds(), 1);

  testing::Child codes({testing::account_program(), "codes", "create", "--credits", "3", "--data", dir.string()});
  EXPECT_EQ(codes.wait(60s), 0) << codes.stderr_text();
  EXPECT_EQ(codes.stdout_text().size(), 25u) << codes.stdout_text();

  first.terminate();
  EXPECT_EQ(first.wait(60s), 0);
  // Its lock went with it.
  EXPECT_TRUE(open_service(dir));
}

TEST(AccountFiles, TheTlsKeyIsReadByTheServiceItself) {
  const uid_t me = ::geteuid();
  struct Case {
    const char* name;
    unsigned mode;
    bool link;
    uid_t owner;  // whom the service runs as
    bool read;
  } cases[] = {
      {"ours", 0600, false, me, true},
      {"read only", 0400, false, me, true},
      {"its group reads it (ssl-cert)", 0640, false, me, true},
      {"through certbot's link", 0640, true, me, true},
      {"others may read it", 0644, false, me, false},
      {"others may write it", 0602, false, me, false},
      {"its group may change it", 0660, false, me, false},
      // Root's key is no other user's: the service may run as another user and read it through its group.
      {"another's key", 0600, false, me + 1, me == 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir tmp;
    ASSERT_TRUE(base::write_atomic(tmp / "key1.pem", "-----BEGIN PRIVATE KEY-----\n", 0600));
    ASSERT_EQ(::chmod((tmp / "key1.pem").c_str(), c.mode), 0);
    auto name = tmp / "key1.pem";
    if (c.link) {
      fs::create_symlink("key1.pem", tmp / "privkey.pem");
      name = tmp / "privkey.pem";
    }
    auto key = read_tls_key(name, c.owner);
    EXPECT_EQ(key.has_value(), c.read) << (key ? "read" : key.error());
    if (key) {
      EXPECT_EQ(*key, "-----BEGIN PRIVATE KEY-----\n");
    }
  }
  if (me != 0) GTEST_SKIP() << "giving a key to another user needs root";
  testing::TempDir tmp;
  ASSERT_TRUE(base::write_atomic(tmp / "key.pem", "k", 0600));
  ASSERT_EQ(::chown((tmp / "key.pem").c_str(), testing::unused_uid(), 0), 0);
  auto key = read_tls_key(tmp / "key.pem");
  ASSERT_FALSE(key);
  EXPECT_NE(key.error().find("belongs to user " + std::to_string(testing::unused_uid())), std::string::npos);
}

// Without XDG_RUNTIME_DIR the socket's folder has a name no one can guess:
// another user who makes /tmp/orlendo-<uid> first denies nothing.
TEST(AccountFiles, ThePersonalSocketFolderCannotBeTakenFirst) {
  const std::string prefix = "orlendo-" + std::to_string(::geteuid());
  {
    testing::ScopedEnv no_runtime("XDG_RUNTIME_DIR", std::nullopt);
    auto dir = private_runtime_dir();
    ASSERT_TRUE(dir) << dir.error();
    EXPECT_NE(*dir, fs::path("/tmp") / prefix);
    EXPECT_TRUE(dir->filename().string().starts_with(prefix + "-")) << *dir;
    EXPECT_EQ(mode_of(*dir), 0700u);
    EXPECT_EQ(private_runtime_dir().value_or(""), *dir);
  }
  // Names of the same form planted by another user are passed over.
  testing::TempDir tmp;
  fs::create_directory(tmp / "elsewhere");
  fs::create_directory_symlink(tmp / "elsewhere", tmp / (prefix + "-AAAAAA"));
  fs::create_directory(tmp / (prefix + "-BBBBBB"));
  ::chmod((tmp / (prefix + "-BBBBBB")).c_str(), 0777);
  fs::create_directory(tmp / prefix);
  auto made = fallback_runtime_dir(tmp.path());
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(made->parent_path(), fs::path(tmp.path()));
  EXPECT_NE(made->filename(), prefix + "-AAAAAA");
  EXPECT_NE(made->filename(), prefix + "-BBBBBB");
  EXPECT_EQ(mode_of(*made), 0700u);
  EXPECT_EQ(fallback_runtime_dir(tmp.path()).value_or(""), *made);
}

}  // namespace
}  // namespace nelvo::account
