// Who may register on a team host, and registration confirmed by mail: every
// request is answered alike, the reset view completes it, and nothing in the
// answer (nor its time) tells whether the address had an account.
#include <gtest/gtest.h>

#include <future>
#include <regex>
#include <set>

#include "account/users.hpp"
#include "base/fs.hpp"
#include "support/account_seed.hpp"
#include "support/smtp_server.hpp"
#include "support/team_host.hpp"

namespace nelvo::account {
namespace {
using namespace std::chrono_literals;
using Json = nlohmann::json;
using testing::RawReply;
using testing::SmtpServer;
using testing::TeamHost;

constexpr const char* kPassword = "register password 1";
constexpr const char* kNewPassword = "chosen password 22";
constexpr const char* kConfirmSent = "确认邮件已发送：请在“忘记密码”中用本邮箱获取重置码并设置密码，完成注册";
constexpr const char* kWrong = "邮箱或密码错误";
const std::regex kCode("[A-Z2-9]{4}-[A-Z2-9]{4}-[A-Z2-9]{4}");

// A mail server with its authority written beside it, and the [smtp] table that uses them.
struct Mail {
  testing::TempDir dir;
  SmtpServer server;
  std::string toml() {
    const auto ca = dir / "ca.pem";
    if (!base::write_atomic(ca, server.ca_pem())) throw std::runtime_error("ca");
    return "[smtp]\nurl = \"" + server.url() + "\"\nfrom = \"Orlendo <noreply@example.com>\"\nca_file = \"" +
           ca.string() + "\"\n";
  }
};

std::string code_in(const SmtpServer::Mail& mail) {
  std::smatch found;
  const std::string text = mail.text();
  return std::regex_search(text, found, kCode) ? found.str() : "";
}

RawReply register_from(TeamHost& host, const std::string& from, const std::string& email,
                       const std::string& password = kPassword) {
  return host.post(from, "/v1/auth/register", Json{{"email", email}, {"password", password}});
}
RawReply login_from(TeamHost& host, const std::string& from, const std::string& email, const std::string& password) {
  return host.post(from, "/v1/auth/login", Json{{"email", email}, {"password", password}});
}

TEST(AccountRegistration, EveryRequestIsAnsweredAlikeAndTheResetViewCompletesIt) {
  Mail mail;
  TeamHost host(mail.toml() + "[registration]\nopen = true\n[prices]\nsignup_credits = 5\n");

  // A new address: a registration that waits for the code mailed to it.
  const RawReply fresh = register_from(host, "127.0.0.1", "new@example.com");
  EXPECT_EQ(fresh.status, 403);
  EXPECT_EQ(fresh.message(), kConfirmSent);
  auto mails = mail.server.wait_mails(1, 60s);
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(mails[0].rcpt, "<new@example.com>");
  EXPECT_EQ(mails[0].subject(), "Orlendo 注册确认");
  const std::string first_code = code_in(mails[0]);
  ASSERT_FALSE(first_code.empty()) << mails[0].text();
  // Not an account yet: its password is no password, as for an unknown address.
  const RawReply pending = login_from(host, "127.0.0.1", "new@example.com", kPassword);
  const RawReply unknown = login_from(host, "127.0.0.1", "nobody@example.com", kPassword);
  EXPECT_EQ(pending.status, 401);
  EXPECT_EQ(pending.body, unknown.body);
  EXPECT_EQ(pending.message(), kWrong);

  // The reset view sends the code again, and its reset creates the account.
  EXPECT_EQ(host.post("127.0.0.1", "/v1/auth/password-reset-requests", Json{{"email", "new@example.com"}}).status, 204);
  mails = mail.server.wait_mails(2, 60s);
  ASSERT_EQ(mails.size(), 2u);
  EXPECT_EQ(mails[1].subject(), "Orlendo 注册确认");
  const std::string code = code_in(mails[1]);
  EXPECT_NE(code, first_code);
  const Json reset{{"token", first_code}, {"new_password", kNewPassword}};
  EXPECT_EQ(host.post("127.0.0.1", "/v1/auth/password-resets", reset).status, 400);  // replaced by the newer one
  EXPECT_EQ(host.post("127.0.0.1", "/v1/auth/password-resets", Json{{"token", code}, {"new_password", kNewPassword}}).status,
            204);
  const RawReply in = login_from(host, "127.0.0.1", "new@example.com", kNewPassword);
  ASSERT_EQ(in.status, 200) << in.body;
  const std::string id = in.json()["user"]["id"];
  EXPECT_EQ(host.context().credits->balance(id)->available, 5);

  // The same address again: the same answer, a notice to its owner, nothing else.
  const RawReply taken = register_from(host, "127.0.0.1", "NEW@example.com", "another password 3");
  EXPECT_EQ(taken.status, fresh.status);
  EXPECT_EQ(taken.body, fresh.body);
  mails = mail.server.wait_mails(3, 60s);
  ASSERT_EQ(mails.size(), 3u);
  EXPECT_EQ(mails[2].rcpt, "<new@example.com>");
  EXPECT_EQ(mails[2].subject(), "Orlendo 账号提醒");
  EXPECT_EQ(code_in(mails[2]), "");
  EXPECT_EQ(login_from(host, "127.0.0.1", "new@example.com", kNewPassword).status, 200);
  EXPECT_EQ(login_from(host, "127.0.0.1", "new@example.com", "another password 3").status, 401);
  EXPECT_EQ(host.context().credits->balance(id)->available, 5);
  auto users = list_users(*host.context().store);
  ASSERT_TRUE(users);
  EXPECT_EQ(users->size(), 1u);
}

// Closed by default: only invited addresses and allowed domains get mail,
// and every request is answered alike.
TEST(AccountRegistration, AClosedHostMailsOnlyInvitesAndAllowedDomains) {
  Mail mail;
  std::set<std::string> mailed;
  {
    TeamHost host(mail.toml() + "[registration]\nallowed_domains = [\"Example.ORG\", \"bücher.example\"]\n");
    ASSERT_TRUE(add_invite(*host.context().store, address_of("guest@example.com"), "", std::nullopt));
    ASSERT_TRUE(add_invite(*host.context().store, address_of("late@example.com"), "", now_seconds() - 1));
    const struct {
      const char* email;
      bool mailed;
    } cases[] = {
        {"stranger@example.com", false}, {"Guest@Example.com", true},      {"late@example.com", false},
        {"a@example.org", true},         {"b@sub.example.org", false},     {"c@BÜCHER.example", true},
        {"d@xn--bcher-kva.example", true}, {"e@example.org.evil.test", false},
    };
    for (const auto& c : cases) {
      const RawReply r = register_from(host, "127.0.0.1", c.email);
      EXPECT_EQ(r.status, 403) << c.email;
      EXPECT_EQ(r.message(), kConfirmSent) << c.email;
    }
    host.settle();
    size_t expected = 0;
    for (const auto& c : cases) expected += c.mailed;
    for (const auto& m : mail.server.wait_mails(expected, 60s)) mailed.insert(m.rcpt);
    for (const auto& c : cases) {
      if (c.mailed) EXPECT_TRUE(mailed.contains("<" + std::string(c.email) + ">")) << c.email;
    }
  }
  // The service has stopped: every mail it sent has arrived.
  EXPECT_EQ(mail.server.wait_mails(0, 0s).size(), mailed.size());
  EXPECT_EQ(mailed.size(), 4u);
}

// Without confirmation (a trusted network) a closed host says so, and an
// invite is used up by the account it lets in.
TEST(AccountRegistration, WithoutConfirmationAClosedHostAdmitsItsInvitesOnce) {
  TeamHost host("[registration]\nconfirm = false\n");
  ASSERT_TRUE(add_invite(*host.context().store, address_of("guest@example.com"), "team", std::nullopt));
  const RawReply refused = register_from(host, "127.0.0.1", "stranger@example.com");
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.message(), "注册未开放，请联系管理员邀请");
  EXPECT_EQ(register_from(host, "127.0.0.1", "guest@example.com").status, 201);
  EXPECT_EQ(login_from(host, "127.0.0.1", "guest@example.com", kPassword).status, 200);
  EXPECT_TRUE(list_invites(*host.context().store)->empty());
}

TEST(AccountRegistration, SettingsThatCannotHoldRefuseToStart) {
  Mail mail;
  const std::string smtp = mail.toml();
  const struct {
    const char* name;
    bool personal;
    std::string toml;
    std::string error;  // empty: starts
  } cases[] = {
      {"a closed team host", false, "", ""},
      {"open, confirmed by mail", false, smtp + "[registration]\nopen = true\n", ""},
      {"open on a trusted network", false, "[registration]\nopen = true\nconfirm = false\n", ""},
      {"open with no mail server", false, "[registration]\nopen = true\n", "no [smtp] to send it"},
      {"domains with no mail server", false, "[registration]\nallowed_domains = [\"example.com\"]\n", "no [smtp] to send it"},
      {"domains without confirmation", false, smtp + "[registration]\nconfirm = false\nallowed_domains = [\"example.com\"]\n",
       "allowed_domains needs confirm = true"},
      {"domains on the personal service", true, "[registration]\nallowed_domains = [\"example.com\"]\n",
       "allowed_domains needs confirm = true"},
      {"no domain name", false, smtp + "[registration]\nallowed_domains = [\"exa mple..com\"]\n", "is no domain name"},
      {"open is no flag", false, "[registration]\nopen = \"yes\"\n", "open must be true or false"},
  };
  for (const auto& c : cases) {
    testing::TempDir dir;
    ASSERT_TRUE(base::create_private_dir(dir / "service"));
    ASSERT_TRUE(base::write_atomic(dir / "service" / "service.toml", c.toml));
    auto opened = Service::open({.data_dir = dir / "service",
                                 .personal = c.personal,
                                 .env = [](const char*) -> std::optional<std::string> { return std::nullopt; }});
    if (c.error.empty()) {
      EXPECT_TRUE(opened) << c.name << ": " << opened.error();
    } else {
      ASSERT_FALSE(opened) << c.name;
      EXPECT_NE(opened.error().find(c.error), std::string::npos) << c.name << ": " << opened.error();
    }
  }
  // The program itself says why and ends.
  testing::TempDir dir;
  ASSERT_TRUE(base::create_private_dir(dir / "service"));
  ASSERT_TRUE(base::write_atomic(dir / "service" / "service.toml", "[registration]\nopen = true\n"));
  testing::Child serve({testing::account_program(), "serve", "--data", (dir / "service").string(), "--listen", "127.0.0.1:0"});
  EXPECT_EQ(serve.wait(120s), 1);
  EXPECT_NE(serve.stderr_text().find("no [smtp] to send it"), std::string::npos) << serve.stderr_text();
}

TEST(AccountRegistration, RegistrationsAreLimitedPerClient) {
  TeamHost host("[registration]\nopen = true\nconfirm = false\nper_client_per_hour = 3\n");
  for (int i = 0; i < 3; ++i) EXPECT_EQ(register_from(host, "127.0.0.1", "r" + std::to_string(i) + "@example.com").status, 201);
  const RawReply held = register_from(host, "127.0.0.1", "r3@example.com");
  EXPECT_EQ(held.status, 429);
  EXPECT_EQ(held.message(), "注册请求过于频繁，请稍后再试");
  ASSERT_TRUE(held.headers.contains("retry-after"));
  const int wait = std::stoi(held.headers.at("retry-after"));
  EXPECT_GT(wait, 0);
  EXPECT_LE(wait, 3600);
  EXPECT_EQ(register_from(host, "127.0.0.2", "r3@example.com").status, 201);
}

// Registration and reset requests are answered before any row is read: the
// database is held while they are sent, and each is answered all the same.
TEST(AccountRegistration, RegistrationAndResetRequestsAreAnsweredWithoutTheDatabase) {
  Mail mail;
  TeamHost host(mail.toml() + "[registration]\nopen = true\n");
  const auto known = testing::seed_account(host.service().service());
  const std::string known_email = known.id + "@example.com";

  std::promise<void> held;
  std::promise<void> release;
  auto holder = std::async(std::launch::async, [&] {
    host.context().store->with([&](base::sqlite::Database&) {
      held.set_value();
      release.get_future().wait();
      return 0;
    });
  });
  held.get_future().wait();
  struct Sent {
    const char* path;
    Json body;
    int status;
  } sent[] = {
      {"/v1/auth/register", Json{{"email", "fresh@example.com"}, {"password", kPassword}}, 403},
      {"/v1/auth/register", Json{{"email", known_email}, {"password", kPassword}}, 403},
      {"/v1/auth/password-reset-requests", Json{{"email", known_email}}, 204},
      {"/v1/auth/password-reset-requests", Json{{"email", "unknown@example.com"}}, 204},
  };
  std::vector<base::Result<RawReply>> replies;
  for (const auto& s : sent) replies.push_back(testing::http_from("127.0.0.1", host.port(), "POST", s.path, s.body.dump(), "", 30s));
  release.set_value();
  holder.get();
  for (size_t i = 0; i < replies.size(); ++i) {
    ASSERT_TRUE(replies[i]) << sent[i].path << ": " << replies[i].error();
    EXPECT_EQ(replies[i]->status, sent[i].status) << sent[i].path;
  }
  // Then the work is done: a code for the new address, a notice and a reset code for the known one.
  host.settle();
  auto mails = mail.server.wait_mails(3, 60s);
  std::multiset<std::string> subjects;
  for (const auto& m : mails) subjects.insert(m.rcpt + " " + m.subject());
  EXPECT_EQ(subjects, (std::multiset<std::string>{"<fresh@example.com> Orlendo 注册确认", "<" + known_email + "> Orlendo 账号提醒",
                                                  "<" + known_email + "> Orlendo 密码重置码"}));
}

}  // namespace
}  // namespace nelvo::account
