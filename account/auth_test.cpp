#include <gtest/gtest.h>

#include <algorithm>

#include "account/codes.hpp"
#include "base/log.hpp"
#include "net/http.hpp"
#include "support/account_fixture.hpp"

namespace nelvo::account {
namespace {
using Json = nlohmann::json;
using platform::Session;

constexpr const char* kPassword = "correct horse battery";

bool is_hex32(const std::string& s) {
  return s.size() == 32 && std::all_of(s.begin(), s.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

// What the refusals must leave as it was.
std::string snapshot(Store& store) {
  return store.with([](base::sqlite::Database& db) {
    auto stmt = db.prepare(
        "SELECT (SELECT COUNT(*) FROM accounts) || ' ' || (SELECT COUNT(*) FROM tokens) || ' ' || "
        "(SELECT COUNT(*) FROM tokens WHERE revoked_at IS NULL) || ' ' || (SELECT COUNT(*) FROM ledger) || ' ' || "
        "(SELECT COUNT(*) FROM reset_codes) || ' ' || (SELECT COUNT(*) FROM codes WHERE redeemed_by IS NOT NULL) || ' ' || "
        "(SELECT group_concat(password_hash) FROM accounts)");
    EXPECT_TRUE(stmt && *stmt->step());
    return stmt->get<std::string>(0).value_or("?");
  });
}

class AccountRoad : public testing::AccountClient {};

TEST_F(AccountRoad, RegisterSignInResumeWalletAndSignOut) {
  base::log::Capture logs;
  // The first page checks for updates before anyone signs in.
  EXPECT_EQ(act("updates")->dump(), "null");
  auto registered = platform::platform_public("", "register", {{"email", "Road@Example.com"}, {"password", kPassword}});
  ASSERT_TRUE(registered) << registered.error();
  const std::string id = (*registered)["id"];
  EXPECT_TRUE(is_hex32(id)) << id;

  // The page signs in straight after; the address counts in any case.
  EXPECT_FALSE(platform::platform_login(host, "", "road@example.COM", kPassword).has_value());
  EXPECT_EQ(host.headless().restarts(), 1);
  const Session signed_in = platform::current_session();
  ASSERT_FALSE(signed_in.token.empty());
  EXPECT_EQ(signed_in.base_url, service.origin());
  EXPECT_EQ(signed_in.account_key, *platform::derive_account_key(service.origin(), id));

  // The restarted program resumes.
  auto resumed = platform::platform_resume(host);
  ASSERT_TRUE(resumed) << resumed.error();
  EXPECT_EQ((*resumed)["logged_in"], true);
  EXPECT_TRUE(host.account_ready);
  EXPECT_EQ(*act("me"), (Json{{"email", "Road@Example.com"}, {"id", id}}));
  // No newer client: the update check's 204 reads as nothing to offer.
  EXPECT_EQ(act("updates")->dump(), "null");

  // An empty wallet; a code fills it once.
  EXPECT_EQ(*act("wallet"), (Json{{"available", 0}, {"held", 0}}));
  const auto& c = svc().context();
  ASSERT_TRUE(add_code(*c.store, *c.secrets, "ROAD-2024-CODE", 300));
  auto first = act("redeem", Json{{"code", "  road-2024-code \n"}});
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*first, (Json{{"already_redeemed", false}, {"credits", 300}}));
  EXPECT_EQ(*act("redeem", Json{{"code", "ROAD-2024-CODE"}}), (Json{{"already_redeemed", true}, {"credits", 300}}));
  EXPECT_EQ(*act("wallet"), (Json{{"available", 300}, {"held", 0}}));
  auto ledger = act("ledger");
  ASSERT_TRUE(ledger) << ledger.error();
  ASSERT_EQ((*ledger)["items"].size(), 1u);
  EXPECT_EQ((*ledger)["items"][0]["kind"], "redemption");
  EXPECT_EQ((*ledger)["items"][0]["balance_delta"], 300);
  // No payment provider: no packages, and orders are refused with a reason.
  EXPECT_EQ(*act("packages"), (Json{{"items", Json::array()}}));
  EXPECT_EQ(act("create_order", Json{{"package_id", "p1"}, {"package_version", 1}}, "order-1").error(),
            "充值暂未开放，可使用兑换码获取积分");
  EXPECT_EQ(act("order", Json{{"id", std::string(32, 'a')}}).error(), "订单不存在");

  // Sign-out revokes the token: the old session, resumed, is signed out.
  EXPECT_FALSE(platform::platform_request(host, prompts, "prefs", "logout", std::nullopt, std::nullopt).has_value());
  EXPECT_EQ(host.headless().restarts(), 2);
  EXPECT_TRUE(platform::current_session().token.empty());
  ASSERT_TRUE(platform::store_session(host.session_backend(), signed_in));
  auto after = platform::platform_resume(host);
  ASSERT_TRUE(after) << after.error();
  EXPECT_EQ((*after)["logged_in"], false);
  EXPECT_FALSE(host.account_ready);

  for (const auto& r : logs.records()) {
    for (const std::string& secret : {std::string(kPassword), signed_in.token, std::string("ROAD-2024-CODE")}) {
      EXPECT_EQ(r.message.find(secret), std::string::npos) << r.message;
    }
  }
}

class AccountRefusals : public testing::AccountClient {};

// Every refusal is a JSON message, never a redirect, and changes nothing.
TEST_F(AccountRefusals, BadInputIsRefusedAndChangesNothing) {
  Session alice = sign_up("alice@example.com", kPassword);
  auto other = request("POST", "/auth/login", {service.origin()}, Json{{"email", "alice@example.com"}, {"password", kPassword}});
  ASSERT_TRUE(other) << other.error();
  Session revoked = alice;
  revoked.token = (*other)["access_token"];
  ASSERT_TRUE(request("POST", "/auth/logout", revoked));
  const std::string before = snapshot(*svc().context().store);

  enum class Token { None, Valid, Wrong, Revoked };
  struct Case {
    const char* name;
    const char* method;
    std::string path;  // below /v1
    std::optional<Json> body;
    Token token;
    int status;
    std::string message;
    std::optional<std::string> key = std::nullopt;
  };
  const std::string pw = kPassword;
  const Case cases[] = {
      {"no password", "POST", "/auth/register", Json{{"email", "n@example.com"}}, Token::None, 400, "请求内容无效：password 需为文本"},
      {"address a number", "POST", "/auth/register", Json{{"email", 5}, {"password", pw}}, Token::None, 400, "请求内容无效：email 需为文本"},
      {"not an object", "POST", "/auth/register", Json::array(), Token::None, 400, "请求内容格式错误"},
      {"null", "POST", "/auth/register", Json(nullptr), Token::None, 400, "请求内容格式错误"},
      {"no @", "POST", "/auth/register", Json{{"email", "n.example.com"}, {"password", pw}}, Token::None, 400, "邮箱格式不正确"},
      {"space inside", "POST", "/auth/register", Json{{"email", "a b@example.com"}, {"password", pw}}, Token::None, 400, "邮箱格式不正确"},
      {"255 characters", "POST", "/auth/register", Json{{"email", std::string(243, 'a') + "@example.com"}, {"password", pw}},
       Token::None, 400, "邮箱地址不能超过 254 个字符"},
      {"11 characters", "POST", "/auth/register", Json{{"email", "n@example.com"}, {"password", "abcdefghijk"}}, Token::None, 400,
       "密码需为 12 到 128 个字符"},
      {"12 bytes, 4 characters", "POST", "/auth/register", Json{{"email", "n@example.com"}, {"password", "密码密码"}}, Token::None,
       400, "密码需为 12 到 128 个字符"},
      {"129 characters", "POST", "/auth/register", Json{{"email", "n@example.com"}, {"password", std::string(129, 'p')}},
       Token::None, 400, "密码需为 12 到 128 个字符"},
      {"taken, other case", "POST", "/auth/register", Json{{"email", " ALICE@example.com"}, {"password", pw}}, Token::None, 409,
       "该邮箱已注册，请直接登录"},
      {"wrong password", "POST", "/auth/login", Json{{"email", "alice@example.com"}, {"password", pw + "!"}}, Token::None, 401,
       "邮箱或密码错误"},
      // Sign-in checks no length: a short password is only a wrong one.
      {"short password", "POST", "/auth/login", Json{{"email", "alice@example.com"}, {"password", "x"}}, Token::None, 401,
       "邮箱或密码错误"},
      {"unknown address", "POST", "/auth/login", Json{{"email", "bob@example.com"}, {"password", pw}}, Token::None, 401,
       "邮箱或密码错误"},
      {"me, no token", "GET", "/me", std::nullopt, Token::None, 401, "登录已失效，请重新登录"},
      {"me, wrong token", "GET", "/me", std::nullopt, Token::Wrong, 401, "登录已失效，请重新登录"},
      {"me, revoked token", "GET", "/me", std::nullopt, Token::Revoked, 401, "登录已失效，请重新登录"},
      {"sign-out, revoked token", "POST", "/auth/logout", std::nullopt, Token::Revoked, 401, "登录已失效，请重新登录"},
      {"wallet, revoked token", "GET", "/wallet", std::nullopt, Token::Revoked, 401, "登录已失效，请重新登录"},
      {"code a number", "POST", "/wallet/redemptions", Json{{"code", 5}}, Token::Valid, 400, "请求内容无效：code 需为文本"},
      {"blank code", "POST", "/wallet/redemptions", Json{{"code", " \t"}}, Token::Valid, 400, "请输入兑换码"},
      {"no body", "POST", "/wallet/redemptions", std::nullopt, Token::Valid, 400, "请求内容格式错误"},
      {"unknown code", "POST", "/wallet/redemptions", Json{{"code", "NOPE"}}, Token::Valid, 404, "兑换码无效，请检查后重试"},
      {"key with a space", "POST", "/wallet/redemptions", Json{{"code", "NOPE"}}, Token::Valid, 400, "请求标识无效", "a b"},
      {"blank reset code", "POST", "/auth/password-resets", Json{{"token", " "}, {"new_password", pw}}, Token::None, 400,
       "请输入邮件中的重置码"},
      {"wrong reset code", "POST", "/auth/password-resets", Json{{"token", "AAAA-BBBB-CCCC"}, {"new_password", pw}}, Token::None,
       400, "重置码无效或已过期，请重新获取"},
      {"short new password", "POST", "/auth/password-resets", Json{{"token", "AAAA"}, {"new_password", "short"}}, Token::None,
       400, "密码需为 12 到 128 个字符"},
      {"reset request, bad address", "POST", "/auth/password-reset-requests", Json{{"email", "x"}}, Token::None, 400,
       "邮箱格式不正确"},
  };
  for (const auto& c : cases) {
    Session s{service.origin()};
    if (c.token == Token::Valid) s.token = alice.token;
    if (c.token == Token::Wrong) s.token = std::string(64, 'f');
    if (c.token == Token::Revoked) s.token = revoked.token;
    auto r = platform::send_request({c.method, c.path, s, c.body, c.key, {}});
    ASSERT_TRUE(r) << c.name << ": " << r.error();
    EXPECT_EQ((*r)->status(), c.status) << c.name;
    EXPECT_EQ(Json::parse(*(*r)->read_all(), nullptr, false), (Json{{"message", c.message}})) << c.name;
  }

  // What the program's account client cannot send, and the image describer's
  // call (it sends no token).
  struct Raw {
    const char* name;
    const char* method;
    std::string path;
    std::optional<std::string> body;
    std::string type;
    int status;
    std::string message;
  } raws[] = {
      {"malformed JSON", "POST", "/v1/auth/login", std::string(R"({"email":)"), "application/json", 400, "请求内容格式错误"},
      {"not JSON", "POST", "/v1/auth/login", std::string("email=a"), "application/x-www-form-urlencoded", 415, "请求内容需为 JSON"},
      {"over 64 KiB", "POST", "/v1/auth/register", std::string(64 * 1024 + 1, ' '), "application/json", 413, "请求内容过大"},
      {"unknown route", "GET", "/v1/auth/nowhere", std::nullopt, "application/json", 404, "接口不存在"},
      {"wrong method", "GET", "/v1/auth/login", std::nullopt, "application/json", 405, "请求方法无效"},
      {"chat completions", "POST", "/v1/chat/completions", std::string(R"({"model":"m","messages":[]})"), "application/json",
       401, "该接口不对外开放"},
  };
  auto client = net::http::Client::create({});
  ASSERT_TRUE(client);
  for (const auto& c : raws) {
    net::http::Request req;
    req.method = c.method;
    req.url = service.origin() + c.path;
    req.body = c.body;
    req.content_type = c.type;
    auto r = (*client)->send(req);
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ((*r)->status(), c.status) << c.name;
    EXPECT_EQ(Json::parse(*(*r)->read_all(), nullptr, false), (Json{{"message", c.message}})) << c.name;
  }
  EXPECT_EQ(snapshot(*svc().context().store), before);
  // The one account still signs in.
  EXPECT_TRUE(request("POST", "/auth/login", {service.origin()}, Json{{"email", "alice@example.com"}, {"password", kPassword}}));
}

// Lengths count characters (code points), not bytes.
TEST_F(AccountRefusals, LimitsCountCharacters) {
  struct Case {
    std::string email, password;
  } cases[] = {
      {std::string(241, 'a') + "@example.com", std::string(12, 'p')},                  // 253 and 12
      {"测" + std::string(241, 'a') + "@example.com", std::string(128, 'p')},          // 254 (256 bytes) and 128
      {"cjk@example.com", "密码密码密码密码密码密码"},                                 // 12 (36 bytes)
  };
  for (const auto& c : cases) {
    auto r = platform::platform_public("", "register", {{"email", c.email}, {"password", c.password}});
    ASSERT_TRUE(r) << c.email << ": " << r.error();
    auto in = request("POST", "/auth/login", {service.origin()}, Json{{"email", c.email}, {"password", c.password}});
    ASSERT_TRUE(in) << in.error();
    EXPECT_EQ((*in)["user"]["id"], (*r)["id"]);
  }
}

class AccountLimits : public testing::AccountClient {};

TEST_F(AccountLimits, FailedSignInsLockTheAddressOnly) {
  ASSERT_TRUE(platform::platform_public("", "register", {{"email", "alice@example.com"}, {"password", kPassword}}));
  ASSERT_TRUE(platform::platform_public("", "register", {{"email", "bob@example.com"}, {"password", kPassword}}));
  const Session none{service.origin()};
  auto login = [&](const std::string& email, const std::string& password) {
    return request("POST", "/auth/login", none, Json{{"email", email}, {"password", password}});
  };
  for (int i = 0; i < 10; ++i) EXPECT_EQ(login("alice@example.com", "guess " + std::to_string(i)).error(), "邮箱或密码错误");
  // Then even the right password waits, in any case of the address.
  EXPECT_EQ(login("ALICE@example.com", kPassword).error(), "登录尝试次数过多，请 15 分钟后再试");
  EXPECT_TRUE(login("bob@example.com", kPassword));
}

TEST(AccountLimitsByClient, ResetRequestsPerAddressAndOnATeamHostPerClient) {
  auto ask = [](const std::string& base, const std::string& email) {
    return platform::platform_public(base, "request_reset", {{"email", email}});
  };
  testing::AccountService personal;
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(ask(personal.origin(), "same@example.com"));
  EXPECT_EQ(ask(personal.origin(), "same@example.com").error(), "重置码请求过于频繁，请 15 分钟后再试");
  // The personal service never counts per client: every request is its user's.
  for (int i = 0; i < 30; ++i) EXPECT_TRUE(ask(personal.origin(), "p" + std::to_string(i) + "@example.com")) << i;

  testing::AccountService::Options team_host;
  team_host.personal = false;
  testing::AccountService team(team_host);
  auto port = team.service().listen_tcp("127.0.0.1", 0, std::nullopt);
  ASSERT_TRUE(port) << port.error();
  const std::string base = "http://127.0.0.1:" + std::to_string(*port);
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(ask(base, "t" + std::to_string(i) + "@example.com")) << i;
  EXPECT_EQ(ask(base, "another@example.com").error(), "重置码请求过于频繁，请 15 分钟后再试");
}

}  // namespace
}  // namespace nelvo::account
