#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <regex>

#include "account/mail.hpp"
#include "base/crypto.hpp"
#include "base/fs.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "support/account_fixture.hpp"
#include "support/smtp_server.hpp"

namespace nelvo::account {
namespace {
using namespace std::chrono_literals;
using Json = nlohmann::json;
using platform::Session;

constexpr const char* kOld = "old password 1234";
constexpr const char* kNew = "new password 5678";
constexpr const char* kInvalid = "重置码无效或已过期，请重新获取";

// The codes in the service's file, oldest first.
std::vector<std::string> codes_in(const std::filesystem::path& file) {
  std::vector<std::string> codes;
  for (const auto& line : base::text::lines(base::read_file(file).value_or(""))) codes.push_back(line.substr(line.rfind(' ') + 1));
  return codes;
}

base::Result<Json> reset(const std::string& base, const std::string& code, const std::string& password) {
  return platform::platform_public(base, "reset", {{"token", code}, {"new_password", password}});
}

class AccountReset : public testing::AccountClient {
 protected:
  // The codes are written off the request's thread.
  void settle() { svc().context().chores->wait_idle(); }
};

TEST_F(AccountReset, ThroughTheCodesFile) {
  base::log::Capture logs;
  const Session before = sign_up("reset@example.com", kOld);
  const auto file = service.data_dir() / kResetCodesFile;

  // An unknown address gets the same answer, and no code.
  EXPECT_EQ(platform::platform_public("", "request_reset", {{"email", "nobody@example.com"}})->dump(), "null");
  settle();
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_EQ(platform::platform_public("", "request_reset", {{"email", "RESET@example.com"}})->dump(), "null");
  settle();
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto codes = codes_in(file);
  ASSERT_EQ(codes.size(), 1u);
  EXPECT_NE(base::read_file(file)->find("reset@example.com"), std::string::npos);
  const std::string code = codes[0];
  EXPECT_TRUE(logs.contains("account: a code waits in reset-codes.txt"));

  EXPECT_EQ(reset("", "AAAA-BBBB-CCCC", kNew).error(), kInvalid);
  // As the page sends it (trimmed); the case does not matter.
  EXPECT_EQ(reset("", base::text::ascii_lower(code), kNew)->dump(), "null");
  EXPECT_EQ(reset("", code, "another password").error(), kInvalid);  // used once only

  // The account's sign-ins ended; the new password signs in, the old one no longer does.
  EXPECT_EQ(request("GET", "/me", before).error(), "登录已失效，请重新登录");
  EXPECT_EQ(request("POST", "/auth/login", {service.origin()}, Json{{"email", "reset@example.com"}, {"password", kOld}}).error(),
            "邮箱或密码错误");
  auto again = platform::platform_login(host, "", "reset@example.com", kNew);  // the same account: no restart
  ASSERT_TRUE(again && *again) << (again ? again->error() : "restarted");

  // A code lives 15 minutes; the file holds only codes that can still be used.
  ASSERT_TRUE(platform::platform_public("", "request_reset", {{"email", "reset@example.com"}}));
  settle();
  codes = codes_in(file);
  ASSERT_EQ(codes.size(), 1u);
  EXPECT_NE(codes[0], code);
  ASSERT_TRUE(svc().context().store->with(
      [](base::sqlite::Database& db) { return db.run("UPDATE reset_codes SET expires_at = ?1", now_seconds() - 1); }));
  EXPECT_EQ(reset("", codes[0], kOld).error(), kInvalid);
  // Pruned at the next start (and every hour), from the database and the file.
  service.restart();
  EXPECT_TRUE(codes_in(file).empty());
  EXPECT_EQ(svc().context().store->with([](base::sqlite::Database& db) {
    auto stmt = db.prepare("SELECT COUNT(*) FROM reset_codes");
    return stmt && *stmt->step() ? stmt->get<int64_t>(0).value_or(-1) : -1;
  }),
            0);

  for (const auto& r : logs.records()) {
    for (const std::string secret : {code, codes[0], std::string(kOld), std::string(kNew)}) {
      EXPECT_EQ(r.message.find(secret), std::string::npos) << r.message;
    }
  }
}

std::string smtp_settings(const testing::SmtpServer& mail, const std::filesystem::path& ca) {
  return "[smtp]\nurl = \"" + mail.url() + "\"\nfrom = \"Orlendo <noreply@example.com>\"\nuser = \"svc\"\nca_file = \"" +
         ca.string() + "\"\n";
}

TEST(AccountResetByMail, GoesOutOverTlsOrNotAtAll) {
  testing::TempDir dir;
  testing::SmtpServer mail;
  const auto ca = dir / "ca.pem";
  ASSERT_TRUE(base::write_atomic(ca, mail.ca_pem()));
  testing::AccountService::Options options;
  options.service_toml = smtp_settings(mail, ca);
  options.keys_toml = "smtp = \"mail-secret\"\n";
  testing::AccountService service(options);
  ASSERT_TRUE(platform::platform_public(service.origin(), "register", {{"email", "m@example.com"}, {"password", kOld}}));
  ASSERT_TRUE(platform::platform_public(service.origin(), "request_reset", {{"email", "m@example.com"}}));

  auto mails = mail.wait_mails(1, 60s);
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_TRUE(mails[0].tls);
  EXPECT_EQ(mails[0].auth, std::string("\0svc\0mail-secret", 16));
  EXPECT_EQ(mails[0].from, "<noreply@example.com>");
  EXPECT_EQ(mails[0].rcpt, "<m@example.com>");
  const std::string& data = mails[0].data;
  EXPECT_NE(data.find("To: <m@example.com>\r\n"), std::string::npos);
  std::string encoded = data.substr(data.find("\r\n\r\n") + 4);
  std::erase_if(encoded, [](char c) { return c == '\r' || c == '\n'; });
  const std::string text = base::crypto::base64_decode(encoded).value_or("");
  std::smatch found;
  ASSERT_TRUE(std::regex_search(text, found, std::regex("[A-Z2-9]{4}-[A-Z2-9]{4}-[A-Z2-9]{4}"))) << text;
  EXPECT_EQ(reset(service.origin(), found.str(), kNew)->dump(), "null");
  EXPECT_FALSE(std::filesystem::exists(service.data_dir() / kResetCodesFile));

  // A mail server that offers no TLS is given nothing.
  testing::SmtpServer plain(false);
  options.service_toml = smtp_settings(plain, ca);
  testing::AccountService clear(options);
  ASSERT_TRUE(platform::platform_public(clear.origin(), "register", {{"email", "m@example.com"}, {"password", kOld}}));
  ASSERT_TRUE(platform::platform_public(clear.origin(), "request_reset", {{"email", "m@example.com"}}));
  auto sessions = plain.wait_sessions(1, 60s);
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_FALSE(sessions[0].tls);
  EXPECT_EQ(std::count(sessions[0].commands.begin(), sessions[0].commands.end(), "MAIL"), 0);
  EXPECT_EQ(std::count(sessions[0].commands.begin(), sessions[0].commands.end(), "AUTH"), 0);
  EXPECT_TRUE(plain.wait_mails(0, 0s).empty());
}

}  // namespace
}  // namespace nelvo::account
