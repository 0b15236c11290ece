#include "platform/session.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/fs.hpp"
#include "support/child.hpp"
#include "sys/fake/fake_data_protection.hpp"
#include "sys/fake/fake_folders.hpp"

namespace nelvo::platform {
namespace {
namespace fs = std::filesystem;

Session with_token(std::string token) {
  Session s;
  s.token = std::move(token);
  return s;
}

TEST(PlatformSession, JsonIsCompactAndOrdered) {
  Session s{"https://a.example", "t", "m", {{"written", "w"}, {"interview", "i"}}, "k"};
  EXPECT_EQ(*session_to_json(s),
            R"({"base_url":"https://a.example","token":"t","model":"m","answer_models":{"interview":"i","written":"w"},"account_key":"k"})");
  EXPECT_EQ(*session_to_json({}), R"({"base_url":"","token":"","model":"","answer_models":{},"account_key":""})");
  EXPECT_EQ(*session_from_json(*session_to_json(s)), s);
  EXPECT_FALSE(session_to_json(with_token("\xff")));  // not UTF-8: cannot be written
}

TEST(PlatformSession, JsonReading) {
  struct Case {
    const char* text;
    bool ok;
  };
  const Case cases[] = {
      {R"(  {"account_key":"k","token":"t","extra":[1,{"x":null}]}  )", true},
      {R"({"base_url":"b"})", true},
      {R"({"extra":{"a":1,"a":2},"token":"t"})", true},
      {R"({"model":null})", false},
      {R"({"token":"a","token":"b"})", false},
      {R"({"answer_models":{"written":"a","written":"b"}})", false},
      {R"({"answer_models":{"written":1}})", false},
      {R"({"answer_models":[]})", false},
      {R"({"token":1})", false},
      {R"({"token":"t"} x)", false},
      {R"({"token":"t"}{})", false},
      {R"(["token"])", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(session_from_json(c.text).has_value(), c.ok) << c.text;
  auto s = session_from_json(R"({"account_key":"k","token":"t","extra":1})");
  EXPECT_EQ(s->token, "t");
  EXPECT_EQ(s->account_key, "k");
  EXPECT_TRUE(s->answer_models.empty());
}

class PlatformSessionStore : public ::testing::Test {
 protected:
  void SetUp() override { replace_session({}); }
  void TearDown() override { replace_session({}); }
  fs::path file() const { return fs::path(dir.path()) / "platform-session.bin"; }
  // A new process: the session is read from the file again.
  void restart(sys::DataProtection& p) { replace_session(read_stored_session({folders, p})); }

  testing::TempDir dir;
  testing::ScopedEnv env{"ORLENDO_DATA_DIR", dir.path()};
  sys::fake::FakeFolders folders;
  sys::fake::FakeDataProtection protection{"alice"};
};

TEST_F(PlatformSessionStore, NoFileIsSignedOutAndCreatesNothing) {
  EXPECT_EQ(current_session(), Session{});
  EXPECT_FALSE(fs::exists(file()));
}

TEST_F(PlatformSessionStore, StoreProtectsAndReloads) {
  Session s{"https://a.example", "secret-token", "m", {{"written", "w"}}, "0123456789abcdef0123456789abcdef"};
  Session before = current_session();
  ASSERT_TRUE(store_session({folders, protection}, s));
  EXPECT_EQ(before, Session{});
  EXPECT_EQ(current_session(), s);
  auto bytes = *base::read_file(file());
  EXPECT_EQ(bytes.find("secret-token"), std::string::npos);
  EXPECT_EQ(fs::status(file()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  for (auto& e : fs::directory_iterator(dir.path())) EXPECT_NE(e.path().extension(), ".tmp");

  sys::fake::FakeDataProtection alice_again("alice");
  restart(alice_again);
  EXPECT_EQ(current_session(), s);
  sys::fake::FakeDataProtection bob("bob");
  restart(bob);
  EXPECT_EQ(current_session(), Session{});
  EXPECT_EQ(*base::read_file(file()), bytes);  // left untouched
}

TEST_F(PlatformSessionStore, LoadRejectsBadRecords) {
  struct Case {
    std::string json;
    bool loads;
  };
  const Case cases[] = {
      {R"({"base_url":"http://10.0.0.1","token":"t"})", false},
      {R"({"base_url":"https://a.example/","token":"t"})", true},  // kept as stored
      {R"({"base_url":"","token":"t"})", true},
      {R"({"base_url":"https://a.example","model":null})", false},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(base::write_atomic(file(), *protection.protect(c.json), 0600));
    restart(protection);
    Session s = current_session();
    EXPECT_EQ(s.token == "t", c.loads) << c.json;
    if (c.loads) {
      EXPECT_EQ(*session_to_json(s), *session_to_json(*session_from_json(c.json)));
    }
  }
  std::string damaged = *protection.protect(R"({"token":"t"})");
  damaged[5] ^= 1;
  ASSERT_TRUE(base::write_atomic(file(), damaged, 0600));
  restart(protection);
  EXPECT_EQ(current_session(), Session{});
}

TEST_F(PlatformSessionStore, FailedStoreChangesNothing) {
  Session old{"https://a.example", "t1", "", {}, ""};
  ASSERT_TRUE(store_session({folders, protection}, old));
  auto bytes = *base::read_file(file());

  protection.fail_protect = true;
  EXPECT_EQ(store_session({folders, protection}, with_token("t2")).error(), "无法保护登录凭据，请重新登录");
  protection.fail_protect = false;
  EXPECT_EQ(current_session(), old);

  // A target that cannot be replaced (the tests may run as root, so no chmod).
  fs::remove(file());
  fs::create_directory(file());
  fs::create_directory(file() / "keep");
  EXPECT_EQ(store_session({folders, protection}, with_token("t2")).error(), "登录信息无法保存");
  EXPECT_EQ(current_session(), old);
  for (auto& e : fs::directory_iterator(dir.path())) EXPECT_NE(e.path().extension(), ".tmp") << e.path();
}

}  // namespace
}  // namespace nelvo::platform
