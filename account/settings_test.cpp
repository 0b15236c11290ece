// service.toml holds only what the service reads: a misspelt key or table is
// an error by its place, as a wrong type is; a removed key and a key file's
// name that no setting uses are warnings. Others may change neither file.
#include "account/settings.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/fs.hpp"
#include "base/log.hpp"
#include "support/child.hpp"

namespace nelvo::account {
namespace {

Environment no_environment() {
  return [](const char*) -> std::optional<std::string> { return std::nullopt; };
}

TEST(AccountSettings, UnknownNamesAndFilesOthersMayChangeAreRefused) {
  struct Case {
    const char* name;
    std::string service;
    unsigned mode;
    // Another user's: for real as root (root's own files are trusted), else
    // the check expects another uid.
    bool theirs;
    std::string error;
  } cases[] = {
      {"a misspelt key", "[prices]\nsignup_credits = 5\nanswer_credit = 5\n", 0644, false,
       "service.toml line 3: unknown key answer_credit in [prices]"},
      {"a misspelt table", "\n[smpt]\nurl = \"smtps://mail.example.org\"\n", 0644, false,
       "service.toml line 2: unknown table [smpt]"},
      {"a list of a misspelt name", "[[upstreams]]\nkind = \"openai\"\n", 0644, false, "unknown table [upstreams]"},
      {"a misspelt key of an upstream", "[[upstream]]\nkind = \"openai\"\n\n[[upstream]]\nkind = \"ollama\"\nmodel = [\"x\"]\n",
       0644, false, "service.toml line 6: unknown key model in [upstream]"},
      {"a key outside any table", "listen = \"0.0.0.0:443\"\n", 0644, false, "service.toml line 1: unknown key listen"},
      {"a table inside a known one", "[server.tls]\nkey = \"k\"\n", 0644, false, "unknown key tls in [server]"},
      {"writable by its group", "[prices]\nanswer_credits = 1\n", 0664, false, "be writable by its owner only"},
      {"writable by others", "[prices]\nanswer_credits = 1\n", 0646, false, "be writable by its owner only"},
      {"another user's", "[prices]\nanswer_credits = 1\n", 0644, true, "belongs to user"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    ASSERT_TRUE(base::write_atomic(dir / "service.toml", c.service, 0600));
    ASSERT_EQ(::chmod((dir / "service.toml").c_str(), c.mode), 0);
    const bool root = ::geteuid() == 0;
    if (c.theirs && root) {
      ASSERT_EQ(::chown((dir / "service.toml").c_str(), testing::unused_uid(), 0), 0);
    }
    auto s = load_settings(dir.path(), no_environment(), c.theirs && !root ? ::geteuid() + 1 : ::geteuid());
    if (s) {
      ADD_FAILURE() << "accepted";
      continue;
    }
    EXPECT_NE(s.error().find(c.error), std::string::npos) << s.error();
  }
}

TEST(AccountSettings, RemovedKeysAndUnusedKeyNamesAreWarnings) {
  testing::TempDir dir;
  ASSERT_TRUE(base::write_atomic(dir / "service.toml",
                                 "[speech]\nrecognizer = \"volcengine\"\nvolcengine_app_key = \"old\"\n\n"
                                 "[[upstream]]\nkind = \"openai\"\nkey_name = \"team\"\n",
                                 0644));
  ASSERT_TRUE(base::write_atomic(dir / "keys.toml",
                                 "team = \"sk-team\"\nvolcengine = \"v\"\nopnai = \"sk-typo\"\nsmtp = \"pw\"\n", 0600));
  base::log::Capture logs;
  auto s = load_settings(dir.path(), no_environment());
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s->upstreams.at(0).key, "sk-team");
  EXPECT_EQ(s->speech.volcengine_key, "v");
  EXPECT_TRUE(logs.contains("service.toml line 3: volcengine_app_key in [speech] is no longer used; remove it"));
  EXPECT_TRUE(logs.contains("keys.toml line 3: no setting uses the key named opnai"));
  // Names that settings use (a key_name, a speech service, the mail server's) are not warned of.
  for (const char* used : {"named team", "named volcengine", "named smtp"}) EXPECT_FALSE(logs.contains(used)) << used;
  for (const auto& r : logs.records()) EXPECT_EQ(r.message.find("sk-typo"), std::string::npos);
}

}  // namespace
}  // namespace nelvo::account
