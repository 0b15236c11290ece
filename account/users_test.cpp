// The operator's users and invites tools, run as the program itself beside
// the running service, and the audit they and the routes leave.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>

#include "account/codes.hpp"
#include "account/users.hpp"
#include "base/fs.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "support/account_fixture.hpp"
#include "support/team_host.hpp"

namespace nelvo::account {
namespace {
using namespace std::chrono_literals;
using Json = nlohmann::json;
using platform::Session;

constexpr const char* kPassword = "users password 12";

using testing::ToolRun;

ToolRun tool(std::vector<std::string> words, const std::filesystem::path& data) {
  words.push_back("--data");
  words.push_back(data.string());
  return testing::run_account_program(std::move(words));
}

// "users list" as rows of named fields, by address.
std::map<std::string, std::map<std::string, std::string>> table(const std::string& out, const std::string& key) {
  std::map<std::string, std::map<std::string, std::string>> rows;
  auto lines = base::text::lines(out);
  if (lines.empty()) return rows;
  auto split = [](const std::string& line) {
    std::vector<std::string> cells;
    size_t at = 0;
    for (size_t tab; (tab = line.find('\t', at)) != std::string::npos; at = tab + 1) cells.push_back(line.substr(at, tab - at));
    cells.push_back(line.substr(at));
    return cells;
  };
  const auto names = split(lines[0]);
  for (size_t i = 1; i < lines.size(); ++i) {
    auto cells = split(lines[i]);
    std::map<std::string, std::string> row;
    for (size_t c = 0; c < names.size() && c < cells.size(); ++c) row[names[c]] = cells[c];
    rows[row[key]] = row;
  }
  return rows;
}

std::string today() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char out[16];
  std::strftime(out, sizeof out, "%Y-%m-%d", &tm);
  return out;
}

class AccountUsers : public testing::AccountClient {
 protected:
  AccountUsers()
      : AccountClient({.service_toml = "[log]\nfile = \"audit.log\"\n[limits]\nanswers_per_day = 10\nspeech_minutes_per_day = 10\n"}) {}
  ToolRun run(std::vector<std::string> words) { return tool(std::move(words), service.data_dir()); }
  Session sign_in(const std::string& email) {
    auto in = request("POST", "/auth/login", {service.origin()}, Json{{"email", email}, {"password", kPassword}});
    EXPECT_TRUE(in) << in.error();
    return in ? Session{service.origin(), (*in)["access_token"]} : Session{};
  }
  base::Result<Json> login(const std::string& email) {
    return request("POST", "/auth/login", {service.origin()}, Json{{"email", email}, {"password", kPassword}});
  }
  std::string audit() { return base::read_file(service.data_dir() / "audit.log").value_or(""); }
};

TEST_F(AccountUsers, ListDisableEnableCreditAndSignOut) {
  ASSERT_TRUE(platform::platform_public("", "register", {{"email", "alice@example.com"}, {"password", kPassword}}));
  ASSERT_TRUE(platform::platform_public("", "register", {{"email", "bob@example.com"}, {"password", kPassword}}));
  const Session alice = sign_in("alice@example.com");
  const Session bob = sign_in("bob@example.com");
  const std::string alice_id = request("GET", "/me", alice).value()["id"];
  const auto& c = svc().context();
  ASSERT_TRUE(add_code(*c.store, *c.secrets, "USERS-LIST-CODE", 300));
  ASSERT_TRUE(request("POST", "/wallet/redemptions", alice, Json{{"code", "USERS-LIST-CODE"}}));
  ASSERT_TRUE(c.daily_use->take_answer(alice_id));
  ASSERT_TRUE(c.daily_use->take_answer(alice_id));
  ASSERT_TRUE(c.daily_use->add_speech(alice_id, 90));

  const ToolRun listed = run({"users", "list"});
  ASSERT_EQ(listed.exit, 0) << listed.err;
  auto rows = table(listed.out, "address");
  ASSERT_EQ(rows.size(), 2u) << listed.out;
  EXPECT_EQ(rows["alice@example.com"]["id"], alice_id);
  EXPECT_EQ(rows["alice@example.com"]["status"], "active");
  EXPECT_EQ(rows["alice@example.com"]["credits"], "300");
  EXPECT_EQ(rows["alice@example.com"]["created"], today());
  EXPECT_EQ(rows["alice@example.com"]["last seen"], today());
  EXPECT_EQ(rows["alice@example.com"]["answers today"], "2");
  EXPECT_EQ(rows["alice@example.com"]["speech minutes today"], "2");
  EXPECT_EQ(rows["bob@example.com"]["credits"], "0");
  EXPECT_EQ(rows["bob@example.com"]["answers today"], "0");

  // A disabled account's sessions are refused, and it cannot sign in again until enabled.
  ASSERT_EQ(run({"users", "disable", "ALICE@example.com"}).exit, 0);
  EXPECT_EQ(request("GET", "/me", alice).error(), "登录已失效，请重新登录");
  EXPECT_EQ(login("alice@example.com").error(), "该账号已停用，请联系管理员");
  EXPECT_EQ(table(run({"users", "list"}).out, "address")["alice@example.com"]["status"], "disabled");
  ASSERT_EQ(run({"users", "enable", alice_id}).exit, 0);
  EXPECT_TRUE(request("GET", "/me", alice));

  const ToolRun credited = run({"users", "credit", "alice@example.com", "--add", "50"});
  ASSERT_EQ(credited.exit, 0) << credited.err;
  auto ledger = c.credits->ledger(alice_id);
  ASSERT_TRUE(ledger && !ledger->empty());
  EXPECT_EQ(ledger->front().kind, "adjustment");
  EXPECT_EQ(ledger->front().balance_delta, 50);
  EXPECT_EQ(c.credits->balance(alice_id)->available, 350);

  ASSERT_EQ(run({"users", "sign-out", "bob@example.com"}).exit, 0);
  EXPECT_EQ(request("GET", "/me", bob).error(), "登录已失效，请重新登录");
  EXPECT_TRUE(request("GET", "/me", alice));

  const struct {
    std::vector<std::string> words;
    int exit;
    std::string err;
  } refusals[] = {
      {{"users", "disable", "nobody@example.com"}, 1, "no account is nobody@example.com"},
      {{"users", "credit", "alice@example.com", "--add", "0"}, 2, "--add must be a whole number"},
      {{"users", "credit", "alice@example.com", "--add", "1000000000001"}, 2, "--add must be a whole number"},
      {{"users", "credit", "alice@example.com"}, 2, "usage:"},
      {{"users", "freeze", "alice@example.com"}, 2, "usage:"},
  };
  for (const auto& r : refusals) {
    const ToolRun got = run(r.words);
    EXPECT_EQ(got.exit, r.exit) << r.words[1];
    EXPECT_NE(got.err.find(r.err), std::string::npos) << got.err;
  }
  EXPECT_EQ(c.credits->balance(alice_id)->available, 350);

  // Each action is in the audit file, which only its owner may read.
  const std::string lines = audit();
  for (const std::string& action : {"users disable account=" + alice_id, "users enable account=" + alice_id,
                                   "users credit account=" + alice_id + " credits=50", std::string("users sign-out account=")}) {
    EXPECT_NE(lines.find("operator from cli: " + action), std::string::npos) << action << "\n" << lines;
  }
  struct stat st {};
  ASSERT_EQ(::stat((service.data_dir() / "audit.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Deleting ends the sessions at once, then waits for the account's running
// answer; the rows go in one step, the ledger stays, the address is free.
TEST_F(AccountUsers, DeleteWaitsForARunningAnswerAndKeepsTheLedger) {
  ASSERT_TRUE(platform::platform_public("", "register", {{"email", "gone@example.com"}, {"password", kPassword}}));
  const Session gone = sign_in("gone@example.com");
  const std::string id = request("GET", "/me", gone).value()["id"];
  const auto& c = svc().context();
  ASSERT_TRUE(add_code(*c.store, *c.secrets, "GONE-CODE", 100));
  ASSERT_TRUE(request("POST", "/wallet/redemptions", gone, Json{{"code", "GONE-CODE"}}));
  auto hold = c.credits->hold(id, "question", 10);
  ASSERT_TRUE(hold);

  testing::Child child({testing::account_program(), "users", "delete", "gone@example.com", "--data", service.data_dir().string()});
  ASSERT_TRUE(child.wait_stderr_contains("waiting for 1 running answers", 120s)) << child.stderr_text();
  EXPECT_EQ(request("GET", "/me", gone).error(), "登录已失效，请重新登录");
  ASSERT_TRUE(c.credits->settle(*hold, 10));
  ASSERT_EQ(child.wait(120s), 0) << child.stderr_text();

  auto count = [&](const std::string& sql) {
    return c.store->with([&](base::sqlite::Database& db) {
      auto stmt = db.prepare(sql);
      EXPECT_TRUE(stmt);
      stmt->bind_all(id);
      EXPECT_TRUE(stmt->step().value_or(false)) << sql;
      return stmt->get<int64_t>(0).value_or(-1);
    });
  };
  EXPECT_EQ(count("SELECT COUNT(*) FROM tokens WHERE account_id = ?1"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM codes WHERE redeemed_by = ?1"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM accounts WHERE id = ?1 AND email = '' AND deleted_at IS NOT NULL"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM ledger WHERE account_id = ?1"), 2);
  EXPECT_EQ(login("gone@example.com").error(), "邮箱或密码错误");
  EXPECT_TRUE(table(run({"users", "list"}).out, "address").empty());
  auto again = platform::platform_public("", "register", {{"email", "gone@example.com"}, {"password", kPassword}});
  ASSERT_TRUE(again) << again.error();
  EXPECT_NE((*again)["id"], id);
  EXPECT_NE(audit().find("operator from cli: users delete account=" + id), std::string::npos);
}

TEST(AccountInvites, AddListRevokeAndExpiry) {
  testing::TeamHost host("[registration]\nconfirm = false\n");
  const auto data = host.service().data_dir();
  ASSERT_EQ(tool({"invites", "add", "Guest@Example.com", "--expires", "7", "--label", "night shift"}, data).exit, 0);
  ASSERT_EQ(tool({"invites", "add", "late@example.com"}, data).exit, 0);
  ASSERT_EQ(tool({"invites", "add", "old@example.com"}, data).exit, 0);
  const ToolRun listed = tool({"invites", "list"}, data);
  ASSERT_EQ(listed.exit, 0) << listed.err;
  auto rows = table(listed.out, "address");
  ASSERT_EQ(rows.size(), 3u) << listed.out;
  EXPECT_EQ(rows["Guest@Example.com"]["label"], "night shift");
  EXPECT_EQ(rows["Guest@Example.com"]["created"], today());
  EXPECT_NE(rows["Guest@Example.com"]["expires"], "-");
  EXPECT_EQ(rows["late@example.com"]["expires"], "-");

  const struct {
    std::vector<std::string> words;
    int exit;
    std::string err;
  } cases[] = {
      {{"invites", "revoke", "late@example.com"}, 0, ""},
      {{"invites", "revoke", "late@example.com"}, 1, "no invite names late@example.com"},
      {{"invites", "add", "no address"}, 1, "邮箱格式不正确"},
      {{"invites", "add", "\u212Aate@example.com"}, 1, "邮箱地址含有不规范的字符"},
      {{"invites", "add", "x@example.com", "--expires", "soon"}, 2, "--expires must be"},
      {{"invites", "add"}, 2, "usage:"},
  };
  for (const auto& c : cases) {
    const ToolRun got = tool(c.words, data);
    EXPECT_EQ(got.exit, c.exit) << c.words[1] << " " << c.words.back();
    EXPECT_NE(got.err.find(c.err), std::string::npos) << got.err;
  }
  // An expired invite lets no one in; a live one lets its address in once.
  ASSERT_TRUE(host.context().store->with([](base::sqlite::Database& db) {
    return db.run("UPDATE invites SET expires_at = ?1 WHERE email_key = 'old@example.com'", now_seconds() - 1);
  }));
  auto reg = [&](const std::string& email) {
    return host.post("127.0.0.1", "/v1/auth/register", Json{{"email", email}, {"password", kPassword}}).status;
  };
  EXPECT_EQ(reg("old@example.com"), 403);
  EXPECT_EQ(reg("late@example.com"), 403);
  EXPECT_EQ(reg("guest@example.com"), 201);
  EXPECT_EQ(table(tool({"invites", "list"}, data).out, "address").count("Guest@Example.com"), 0u);
}

// One line an event with the account and the client; an address with no
// account as a keyed hash; one kind from one client folded per minute.
TEST(AccountAudit, OneLineAnEventFoldedPerClientNeverASecret) {
  base::log::Capture logs;
  testing::TeamHost host("[registration]\nopen = true\nconfirm = false\n[log]\nfile = \"audit.log\"\n");
  auto post = [&](const std::string& from, const std::string& path, const Json& body) { return host.post(from, path, body); };
  const Json alice{{"email", "alice@example.com"}, {"password", kPassword}};
  const std::string id = post("127.0.0.1", "/v1/auth/register", alice).json()["id"];
  const testing::RawReply in = post("127.0.0.1", "/v1/auth/login", alice);
  ASSERT_EQ(in.status, 200);
  const std::string token = in.json()["access_token"];
  const std::string typed_secret = "my secret passphrase";  // typed into the address field
  EXPECT_EQ(post("127.0.0.1", "/v1/auth/login", Json{{"email", "alice@example.com"}, {"password", "wrong one"}}).status, 401);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(post("127.0.0.1", "/v1/auth/login", Json{{"email", typed_secret}, {"password", kPassword}}).status, 401);
  }
  EXPECT_EQ(post("127.0.0.2", "/v1/auth/login", Json{{"email", typed_secret}, {"password", kPassword}}).status, 401);
  for (int i = 0; i < 11; ++i) post("127.0.0.3", "/v1/auth/login", Json{{"email", "alice@example.com"}, {"password", "guess"}});
  EXPECT_EQ(post("127.0.0.1", "/v1/auth/password-reset-requests", Json{{"email", "alice@example.com"}}).status, 204);
  host.settle();
  host.context().audit->flush();

  const std::string file = base::read_file(host.service().data_dir() / "audit.log").value_or("");
  const std::string hashed = Audit::typed_address(*host.context().secrets, address_of(typed_secret).key);
  const std::string alice_hashed = Audit::typed_address(*host.context().secrets, "alice@example.com");
  const std::vector<std::string> expected = {
      "registration from 127.0.0.1: account=" + id + ": registered",
      "sign-in from 127.0.0.1: account=" + id,
      "sign-in failed from 127.0.0.1: account=" + id,
      "sign-in failed from 127.0.0.1: 5 more in the minute before",
      "sign-in failed from 127.0.0.2: " + hashed,
      "sign-in failed from 127.0.0.3: account=" + id,
      "sign-in failed from 127.0.0.3: 9 more in the minute before",
      "lock-out from 127.0.0.3: " + alice_hashed + ": sign-in held back",
      "reset from 127.0.0.1: account=" + id + ": a code was sent",
  };
  const auto lines = base::text::lines(file);
  for (const auto& line : expected) {
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.ends_with("audit: " + line); }), 1)
        << line << "\n" << file;
  }
  for (const auto& r : logs.records()) {
    for (const std::string secret : {typed_secret, std::string(kPassword), token}) {
      EXPECT_EQ(r.message.find(secret), std::string::npos) << r.message;
    }
  }

  // Reopened after logrotate moved it: later lines go to the new file.
  std::filesystem::rename(host.service().data_dir() / "audit.log", host.service().data_dir() / "audit.log.1");
  ASSERT_TRUE(host.context().audit->reopen());
  EXPECT_EQ(post("127.0.0.4", "/v1/auth/login", alice).status, 200);
  EXPECT_NE(base::read_file(host.service().data_dir() / "audit.log").value_or("").find("sign-in from 127.0.0.4"),
            std::string::npos);
  EXPECT_EQ(base::read_file(host.service().data_dir() / "audit.log.1").value_or("").find("127.0.0.4"), std::string::npos);
}

// No balance passes the cap: not by a code, the operator's grant, or a gift.
TEST(AccountCredits, NoGrantTakesABalancePastTheCap) {
  testing::TeamHost host("[registration]\nopen = true\nconfirm = false\n");
  const auto& c = host.context();
  const std::string id =
      host.post("127.0.0.1", "/v1/auth/register", Json{{"email", "rich@example.com"}, {"password", kPassword}}).json()["id"];
  const std::string token =
      host.post("127.0.0.1", "/v1/auth/login", Json{{"email", "rich@example.com"}, {"password", kPassword}}).json()["access_token"];
  EXPECT_FALSE(add_code(*c.store, *c.secrets, "OVER-THE-CAP", kMaxCredits + 1));
  ASSERT_TRUE(add_code(*c.store, *c.secrets, "AT-THE-CAP", kMaxCredits));
  ASSERT_TRUE(add_code(*c.store, *c.secrets, "ONE-MORE", 1));
  auto redeem = [&](const std::string& code) {
    return host.send("127.0.0.1", "POST", "/v1/wallet/redemptions", Json{{"code", code}}, token);
  };
  EXPECT_EQ(redeem("AT-THE-CAP").status, 200);
  const testing::RawReply full = redeem("ONE-MORE");
  EXPECT_EQ(full.status, 409);
  EXPECT_EQ(full.message(), "积分余额已达上限");
  const testing::RawReply wallet = host.send("127.0.0.1", "GET", "/v1/wallet", nullptr, token);
  ASSERT_EQ(wallet.status, 200) << wallet.body;
  EXPECT_EQ(wallet.json()["available"], kMaxCredits);

  const auto data = host.service().data_dir();
  const ToolRun grant = tool({"users", "credit", id, "--add", "1"}, data);
  EXPECT_EQ(grant.exit, 1);
  EXPECT_NE(grant.err.find("would pass"), std::string::npos) << grant.err;
  const ToolRun code = tool({"codes", "create", "--credits", "1000000000001"}, data);
  EXPECT_NE(code.exit, 0);
  EXPECT_TRUE(code.out.empty());
  EXPECT_EQ(c.credits->balance(id)->available, kMaxCredits);
  // The code that did not fit stays for an account it fits.
  const std::string other =
      host.post("127.0.0.1", "/v1/auth/register", Json{{"email", "poor@example.com"}, {"password", kPassword}}).json()["id"];
  auto r = redeem_code(*c.store, *c.secrets, other, "ONE-MORE");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->outcome, Redemption::Outcome::Redeemed);

  auto settings = testing::settings_from("[prices]\nsignup_credits = 1000000000001\n");
  ASSERT_FALSE(settings);
  EXPECT_NE(settings.error().find("signup_credits must be a whole number from 0 to 1000000000000"), std::string::npos)
      << settings.error();
}

}  // namespace
}  // namespace nelvo::account
