// orlendo-account as its operator runs it: the program itself as a child.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>

#include "account/codes.hpp"
#include "account/secrets.hpp"
#include "account/store.hpp"
#include "base/fs.hpp"
#include "support/account_service.hpp"
#include "support/child.hpp"
#include "support/ws_server.hpp"

namespace nelvo::account {
namespace {
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kQuiet = "[speech]\nrecognizer = \"none\"\n";

using Run = testing::ToolRun;

// Runs the program to its end with HOME set to `home` (or unset).
Run run(std::vector<std::string> args, const std::optional<fs::path>& home) {
  if (home) return testing::run_account_program(std::move(args), {{"HOME", home->string()}});
  return testing::run_account_program(std::move(args), {}, {"HOME"});
}

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

size_t entries(const fs::path& dir) {
  return static_cast<size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator{}));
}

TEST(AccountCli, HelpAndVersionPrintOnStdoutAndTouchNothing) {
  testing::TempDir home;
  const std::string data = (home / "data").string();
  struct Case {
    std::vector<std::string> args;
    std::string says;
  } cases[] = {
      {{"--help"}, "orlendo-account serve [--data DIR]"},
      {{"-h"}, "orlendo-account codes list"},
      {{"--help"}, "orlendo-account backup --to NEW_DIR"},
      {{"--version"}, std::string("orlendo-account ") + NELVO_VERSION + "\n"},
      {{"serve", "--help", "--data", data}, "orlendo-account serve"},
      {{"serve", "--data", data, "--listen", "0.0.0.0:443", "-h"}, "orlendo-account serve"},
      {{"codes", "--help"}, "codes revoke --batch ID"},
      {{"codes", "create", "--credits", "5", "--help", "--data", data}, "codes create --credits N"},
      {{"backup", "--help", "--to", (home / "copy").string()}, "backup --to NEW_DIR"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
    auto r = run(c.args, home.path());
    EXPECT_EQ(r.exit, 0) << r.err;
    EXPECT_NE(r.out.find(c.says), std::string::npos) << r.out;
    EXPECT_EQ(r.err, "");
    // No data folder, database, key or log line: nothing was opened.
    EXPECT_EQ(entries(home.path()), 0u);
  }
}

TEST(AccountCli, AWrongUseIsNamedAndChangesNothing) {
  testing::TempDir home;
  const std::string data = (home / "data").string();
  const bool fallback_there = fs::exists("/tmp/.orlendo-account");
  struct Case {
    std::vector<std::string> args;
    std::string says;
    bool no_home;
  } cases[] = {
      {{"serve", "--lisen", "127.0.0.1:0", "--data", data}, "unknown option --lisen", false},
      {{"serve", "--data"}, "--data needs a value", false},
      {{"serve", "--listen", "127.0.0.1:0", "8443", "--data", data}, "unexpected argument 8443", false},
      {{"codes", "create", "--credits", "--data", data}, "--credits needs a value", false},
      {{"codes", "create", "--credits", "5", "extra", "--data", data}, "unexpected argument extra", false},
      {{"codes", "create", "--credits", "5", "--expires", "soon", "--data", data}, "--expires must be a number of days",
       false},
      {{"codes", "create", "--credits", "5", "--label", "two\nlines", "--data", data}, "--label must be one line", false},
      {{"codes", "mint", "--data", data}, "unknown codes command mint", false},
      {{"codes", "revoke", "--data", data}, "codes revoke needs --batch", false},
      {{"backup", "--data", data}, "backup needs --to", false},
      {{"frobnicate"}, "unknown command frobnicate", false},
      {{}, "a command is needed", false},
      // Without HOME and --data there is no folder to guess (it was /tmp/.orlendo-account).
      {{"serve", "--listen", "127.0.0.1:0"}, "HOME is not set: name the data folder with --data DIR", true},
      {{"codes", "create", "--credits", "1"}, "HOME is not set", true},
      {{"codes", "list"}, "HOME is not set", true},
      {{"backup", "--to", (home / "copy").string()}, "HOME is not set", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.says);
    auto r = run(c.args, c.no_home ? std::nullopt : std::optional<fs::path>(home.path()));
    EXPECT_EQ(r.exit, 2) << r.err;
    EXPECT_NE(r.err.find("orlendo-account: " + c.says), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("usage:"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(entries(home.path()), 0u);
  }
  if (!fallback_there) {
    EXPECT_FALSE(fs::exists("/tmp/.orlendo-account"));
  }
}

// A settings file it cannot use entirely, a key others may read or a folder
// of another user's: the team host does not start, and says why.
TEST(AccountCli, ServeRefusesWhatItCannotUse) {
  const auto tls = testing::make_test_certificate();
  struct Case {
    const char* name;
    std::string service_toml;
    unsigned toml_mode;
    unsigned key_mode;
    std::string says;
    bool as_root;  // the folder is given to another user
  } cases[] = {
      {"a misspelt table", "[smpt]\nurl = \"smtps://mail.example.org\"\n", 0644, 0600,
       "service.toml line 1: unknown table [smpt]", false},
      {"a misspelt key", "[prices]\nanswer_credit = 5\n", 0644, 0600,
       "service.toml line 2: unknown key answer_credit in [prices]", false},
      {"upstreams for upstream", "[[upstreams]]\nkind = \"openai\"\n", 0644, 0600, "unknown table [upstreams]", false},
      {"settings others may change", kQuiet, 0666, 0600, "be writable by its owner only", false},
      {"a TLS key others may read", kQuiet, 0644, 0644, "readable by no other user", false},
      {"a TLS key its group may change", kQuiet, 0644, 0660, "be writable by its owner only", false},
      {"another user's folder", kQuiet, 0644, 0600, "belongs to user " + std::to_string(testing::unused_uid()), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.as_root && ::geteuid() != 0) continue;
    testing::TempDir dir;
    const auto data = dir / "data";
    ASSERT_TRUE(base::create_private_dir(data));
    ASSERT_TRUE(base::write_atomic(data / "service.toml", c.service_toml, 0600));
    ASSERT_EQ(::chmod((data / "service.toml").c_str(), c.toml_mode), 0);
    ASSERT_TRUE(base::write_atomic(dir / "cert.pem", tls.cert_pem, 0644));
    ASSERT_TRUE(base::write_atomic(dir / "key.pem", tls.key_pem, 0600));
    ASSERT_EQ(::chmod((dir / "key.pem").c_str(), c.key_mode), 0);
    if (c.as_root) {
      ASSERT_EQ(::chown(data.c_str(), testing::unused_uid(), 0), 0);
    }
    testing::Child child({testing::account_program(), "serve", "--data", data.string(), "--listen", "127.0.0.1:0",
                          "--cert", (dir / "cert.pem").string(), "--key", (dir / "key.pem").string()});
    auto code = child.wait(60s);
    if (!code) {
      ADD_FAILURE() << "it started: " << child.stderr_text();
      continue;
    }
    EXPECT_EQ(*code, 1);
    EXPECT_NE(child.stderr_text().find(c.says), std::string::npos) << child.stderr_text();
    // Nothing was made in a folder it refused.
    if (c.as_root) {
      EXPECT_FALSE(fs::exists(data / kDatabaseFile));
    }
  }
}

TEST(AccountCli, ServeTakesLoopbackByNameAndItsSettingsPathsFromItsFolder) {
  const auto tls = testing::make_test_certificate();
  testing::TempDir dir;
  const auto data = dir / "data";
  ASSERT_TRUE(base::create_private_dir(data));
  {
    testing::Child child({testing::account_program(), "serve", "--data", data.string(), "--listen", "localhost:0"});
    EXPECT_TRUE(child.wait_stderr_contains("serving http on 127.0.0.1:", 120s)) << child.stderr_text();
    child.terminate();
    EXPECT_EQ(child.wait(60s), 0);
  }
  // certbot's layout: live/ holds links into archive/; root:ssl-cert 0640 is allowed too.
  fs::create_directories(data / "tls" / "archive");
  fs::create_directories(data / "tls" / "live");
  ASSERT_TRUE(base::write_atomic(data / "tls" / "archive" / "cert1.pem", tls.cert_pem, 0644));
  ASSERT_TRUE(base::write_atomic(data / "tls" / "archive" / "key1.pem", tls.key_pem, 0600));
  ASSERT_EQ(::chmod((data / "tls" / "archive" / "key1.pem").c_str(), 0640), 0);
  fs::create_symlink("../archive/cert1.pem", data / "tls" / "live" / "cert.pem");
  fs::create_symlink("../archive/key1.pem", data / "tls" / "live" / "key.pem");
  ASSERT_TRUE(base::write_atomic(data / "service.toml",
                                 std::string("[server]\nlisten = \"127.0.0.1:0\"\ncertificate = \"tls/live/cert.pem\"\n"
                                             "private_key = \"tls/live/key.pem\"\n") + kQuiet,
                                 0644));
  testing::Child child({testing::account_program(), "serve", "--data", data.string()});
  EXPECT_TRUE(child.wait_stderr_contains("serving https on 127.0.0.1:", 120s)) << child.stderr_text();
  child.terminate();
  EXPECT_EQ(child.wait(60s), 0);
}

std::string batch_of(const std::string& err) {
  auto at = err.find("in batch ");
  return at == std::string::npos ? "" : err.substr(at + 9, 8);
}

std::string day_in(int64_t days) {
  std::time_t t = std::time(nullptr) + days * 86400;
  std::tm tm{};
  gmtime_r(&t, &tm);
  char out[16];
  std::strftime(out, sizeof out, "%Y-%m-%d", &tm);
  return out;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) out.push_back(text.substr(start, nl - start));
  return out;
}

TEST(AccountCli, CodesAreListedByBatchRevokedLabelledAndExpire) {
  testing::TempDir home;
  const std::string data = (home / "data").string();
  auto spring = run({"codes", "create", "--credits", "100", "--count", "3", "--label", "spring team", "--expires", "30",
                     "--data", data},
                    home.path());
  ASSERT_EQ(spring.exit, 0) << spring.err;
  const auto spring_codes = lines_of(spring.out);
  ASSERT_EQ(spring_codes.size(), 3u);
  const std::string b1 = batch_of(spring.err);
  auto plain = run({"codes", "create", "--credits", "5", "--count", "2", "--data", data}, home.path());
  ASSERT_EQ(plain.exit, 0) << plain.err;
  const auto plain_codes = lines_of(plain.out);
  const std::string b2 = batch_of(plain.err);
  ASSERT_EQ(b1.size(), 8u) << spring.err;
  ASSERT_EQ(b2.size(), 8u) << plain.err;
  EXPECT_NE(b1, b2);
  EXPECT_NE(spring.err.find("data folder " + data), std::string::npos) << spring.err;
  EXPECT_NE(spring.err.find("operator from cli: codes create batch=" + b1 + " count=3 credits=100"), std::string::npos)
      << spring.err;

  auto list = [&] {
    auto r = run({"codes", "list", "--data", data}, home.path());
    EXPECT_EQ(r.exit, 0) << r.err;
    // The codes themselves are kept only as hashes and never shown.
    for (const auto& code : spring_codes) EXPECT_EQ(r.out.find(code), std::string::npos);
    for (const auto& code : plain_codes) EXPECT_EQ(r.out.find(code), std::string::npos);
    return lines_of(r.out);
  };
  const std::string today = day_in(0);
  EXPECT_EQ(list(), (std::vector<std::string>{"batch\tcredits\tunredeemed\tredeemed\tcreated\texpires\tlabel",
                                              b1 + "\t100\t3\t0\t" + today + "\t" + day_in(30) + "\tspring team",
                                              b2 + "\t5\t2\t0\t" + today + "\tnever\t"}));

  auto store = Store::open(fs::path(data) / kDatabaseFile, true);
  ASSERT_TRUE(store) << store.error();
  auto secrets = Secrets::load_or_create(data);
  ASSERT_TRUE(secrets) << secrets.error();
  ASSERT_TRUE((*store)->with([](base::sqlite::Database& db) {
    return db.run("INSERT INTO accounts (id, email, email_key, password_hash, created_at) VALUES ('a', 'a@x', 'a@x', '-', 0)");
  }));
  auto redeem = [&](const std::string& code) {
    auto r = redeem_code(**store, **secrets, "a", code);
    EXPECT_TRUE(r) << r.error();
    return r ? r->outcome : Redemption::Outcome::Unknown;
  };
  EXPECT_EQ(redeem(spring_codes[0]), Redemption::Outcome::Redeemed);
  EXPECT_EQ(list()[1], b1 + "\t100\t2\t1\t" + today + "\t" + day_in(30) + "\tspring team");

  auto revoked = run({"codes", "revoke", "--batch", b2, "--data", data}, home.path());
  EXPECT_EQ(revoked.exit, 0) << revoked.err;
  EXPECT_NE(revoked.err.find("2 codes of batch " + b2 + " revoked"), std::string::npos) << revoked.err;
  EXPECT_NE(revoked.err.find("operator from cli: codes revoke batch=" + b2 + " count=2"), std::string::npos)
      << revoked.err;
  EXPECT_EQ(redeem(plain_codes[0]), Redemption::Outcome::Unknown);
  EXPECT_EQ(list().size(), 2u);
  auto again = run({"codes", "revoke", "--batch", b2, "--data", data}, home.path());
  EXPECT_EQ(again.exit, 1);
  EXPECT_NE(again.err.find("batch " + b2 + " has no code left to revoke"), std::string::npos) << again.err;

  // Past its expiry a code is unknown; one redeemed before stays redeemed.
  ASSERT_TRUE((*store)->with([&](base::sqlite::Database& db) {
    return db.run("UPDATE codes SET expires_at = ?1 WHERE batch = ?2", now_seconds() - 1, b1);
  }));
  EXPECT_EQ(redeem(spring_codes[1]), Redemption::Outcome::Unknown);
  EXPECT_EQ(redeem(spring_codes[0]), Redemption::Outcome::AlreadyMine);
  EXPECT_EQ(list().size(), 1u);
}

// A copy taken while the service runs, with the key its hashes need and its
// settings, into a new private folder; an existing one is left alone.
TEST(AccountCli, BackupWhileTheServiceRuns) {
  testing::TempDir home;
  const auto data = home / "data";
  ASSERT_TRUE(base::create_private_dir(data));
  ASSERT_TRUE(base::write_atomic(data / "service.toml", kQuiet, 0644));
  ASSERT_TRUE(base::write_atomic(data / "keys.toml", "compatible = \"sk-local\"\n", 0600));
  testing::Child serving({testing::account_program(), "serve", "--data", data.string(), "--listen", "127.0.0.1:0"},
                         {{"HOME", home.path()}});
  ASSERT_TRUE(serving.wait_stderr_contains(" with data in ", 120s)) << serving.stderr_text();
  auto made = run({"codes", "create", "--credits", "7", "--count", "2", "--data", data.string()}, home.path());
  ASSERT_EQ(made.exit, 0) << made.err;

  const auto copy = home / "backups" / "monday";
  auto r = run({"backup", "--to", copy.string(), "--data", data.string()}, home.path());
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_NE(r.err.find("operator from cli: backup to " + copy.string()), std::string::npos) << r.err;
  EXPECT_EQ(mode_of(copy), 0700u);
  EXPECT_EQ(entries(copy), 4u);
  for (const char* name : {kDatabaseFile, kSecretFile, "service.toml", "keys.toml"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(mode_of(copy / name), 0600u);
    if (std::string_view(name) != kDatabaseFile) {
      EXPECT_EQ(base::read_file(copy / name), base::read_file(data / name));
    }
  }
  {
    // The copy's codes are found with the copy's key.
    auto store = Store::open(copy / kDatabaseFile, true);
    ASSERT_TRUE(store) << store.error();
    auto secrets = Secrets::load_or_create(copy);
    ASSERT_TRUE(secrets) << secrets.error();
    for (const auto& code : lines_of(made.out)) {
      auto found = (*store)->with([&](base::sqlite::Database& db) {
        auto stmt = db.prepare("SELECT credits FROM codes WHERE hash = ?1");
        stmt->bind_all(redemption_code_hash(**secrets, code));
        return stmt->step().value_or(false) ? stmt->get<int64_t>(0).value_or(0) : 0;
      });
      EXPECT_EQ(found, 7) << code;
    }
  }

  auto twice = run({"backup", "--to", copy.string(), "--data", data.string()}, home.path());
  EXPECT_EQ(twice.exit, 1);
  EXPECT_NE(twice.err.find(copy.string() + " exists already"), std::string::npos) << twice.err;
  EXPECT_EQ(entries(copy), 4u);
  serving.terminate();
  EXPECT_EQ(serving.wait(60s), 0);
}

}  // namespace
}  // namespace nelvo::account
