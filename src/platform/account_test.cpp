#include "platform/account.hpp"

#include <gtest/gtest.h>

#include "base/crypto.hpp"
#include "base/runtime.hpp"
#include "support/platform_fixture.hpp"

namespace nelvo::platform {
namespace {
using testing::HostedService;
using testing::ServiceReply;

TEST(PlatformAccountKey, Derivation) {
  const std::string id = "0123456789abcdef0123456789abcdef";
  auto key = derive_account_key("https://a.example", id);
  ASSERT_TRUE(key);
  EXPECT_EQ(*key, base::crypto::sha256_hex("https://a.example\n" + id).substr(0, 32));
  EXPECT_EQ(*derive_account_key("https://a.example", "0123456789ABCDEF0123456789ABCDEF"), *key);
  EXPECT_NE(*derive_account_key("https://b.example", id), *key);
  for (const char* bad : {"0123456789abcdef0123456789abcde", "0123456789abcdef0123456789abcdef0",
                          "01234567-89ab-cdef-0123-456789abcd", "0123456789abcdef0123456789abcdeg", ""}) {
    EXPECT_EQ(derive_account_key("https://a.example", bad).error(), "账号返回无效") << bad;
  }
}

class PlatformLogin : public testing::PlatformFixture {
 protected:
  Answer login() { return platform_login(host, service.base(), "a@example.com", " pw "); }
};

TEST_F(PlatformLogin, StatusOfNoSession) {
  EXPECT_EQ(platform_status().dump(), R"({"answer_models":{},"base_url":"","logged_in":false,"model":""})");
}

TEST_F(PlatformLogin, NewAccountWritesConfigAndSessionThenRestarts) {
  Answer answer = login();
  EXPECT_FALSE(answer.has_value());
  EXPECT_EQ(host.headless().restarts(), 1);
  EXPECT_EQ(host.calls(), (std::vector<std::string>{"write_account_config", "restart"}));
  auto config = base::read_file(std::filesystem::path(dir.path()) / "accounts" / account_key() / "config.toml");
  ASSERT_TRUE(config);
  EXPECT_EQ(*config, "base=" + service.base() + "\nmodel=model-a\n");
  Session s = current_session();
  EXPECT_EQ(s.token, HostedService::kToken);
  EXPECT_EQ(s.model, "model-a");
  EXPECT_EQ(s.account_key, account_key());
  EXPECT_FALSE(host.account_ready);

  auto sent = service.requests_to("POST", "/v1/auth/login");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].body, R"({"device_name":"Windows","email":"a@example.com","password":" pw "})");
  EXPECT_FALSE(sent[0].has_header("authorization"));
  EXPECT_EQ(service.requests_to("GET", "/v1/models").at(0).header("authorization"), "Bearer tok-1");
}

TEST_F(PlatformLogin, SameAccountKeepsChoicesAndBecomesReady) {
  Session stored = signed_in("model-b");
  stored.token.clear();  // a rejected resume cleared it
  stored.answer_models = {{"written", "model-w"}};
  ASSERT_TRUE(store_session(host.session_backend(), stored));
  Answer answer = login();
  ASSERT_TRUE(answer && *answer);
  EXPECT_EQ((**answer)["id"], HostedService::kAccountId);
  EXPECT_EQ(host.headless().restarts(), 0);
  EXPECT_EQ(host.calls(), (std::vector<std::string>{"apply_live_preset", "config:changed", "refresh_voice_status",
                                                    "mark_account_ready"}));
  EXPECT_EQ(host.live.model, "model-b");
  Session s = current_session();
  EXPECT_EQ(s.token, HostedService::kToken);
  EXPECT_EQ(s.model, "model-b");
  EXPECT_EQ(s.answer_models, stored.answer_models);

  // A previous model that left the catalogue falls back to the first entry.
  ASSERT_TRUE(store_session(host.session_backend(), signed_in("gone")));
  ASSERT_TRUE(login().value());
  EXPECT_EQ(current_session().model, "model-a");
}

TEST_F(PlatformLogin, SameAccountConfigFailureKeepsTheNewSessionButNotReady) {
  ASSERT_TRUE(store_session(host.session_backend(), signed_in()));
  host.fail_save = true;
  EXPECT_EQ(login().value().error(), "无法保存账号设置");
  EXPECT_EQ(current_session().token, HostedService::kToken);
  EXPECT_FALSE(host.account_ready);
}

TEST_F(PlatformLogin, BadRepliesChangeNothing) {
  using Json = nlohmann::json;
  const Json user = {{"id", HostedService::kAccountId}};
  struct Case {
    const char* path;
    ServiceReply reply;
    const char* error;
  };
  const Case cases[] = {
      {"/v1/auth/login", ServiceReply::json(401, {{"message", "密码错误"}}), "密码错误"},
      {"/v1/auth/login", ServiceReply::json(200, {{"access_token", ""}, {"user", 5}}), "登录返回无效"},
      {"/v1/auth/login", ServiceReply::json(200, {{"access_token", 7}, {"user", user}}), "登录返回无效"},
      {"/v1/auth/login", ServiceReply::json(200, {{"access_token", "t"}}), "账号返回无效"},
      {"/v1/auth/login", ServiceReply::json(200, {{"access_token", "t"}, {"user", {{"id", 12}}}}), "账号返回无效"},
      {"/v1/auth/login", ServiceReply::json(200, {{"access_token", "t"}, {"user", {{"id", "abc"}}}}), "账号返回无效"},
      {"/v1/auth/login", {200, ""}, "服务器返回格式错误"},
      {"/v1/models", ServiceReply::json(200, {{"models", Json::array()}}), "模型目录返回无效"},
      {"/v1/models", ServiceReply::json(200, {{"data", Json::object()}}), "模型目录返回无效"},
  };
  Session before = signed_in();
  before.account_key = "ffffffffffffffffffffffffffffffff";
  ASSERT_TRUE(store_session(host.session_backend(), before));
  for (const auto& c : cases) {
    HostedService fresh;
    fresh.set("POST", c.path, c.reply);
    fresh.set("GET", c.path, c.reply);
    auto answer = platform_login(host, fresh.base(), "a@example.com", "pw");
    ASSERT_TRUE(answer.has_value()) << c.error;
    EXPECT_EQ(answer->error(), c.error);
  }
  EXPECT_EQ(current_session(), before);
  EXPECT_TRUE(host.calls().empty());
  EXPECT_EQ(platform_login(host, "http://10.1.1.1", "a", "b").value().error(), "服务器地址需为 HTTPS，本机开发可用 HTTP");
}

TEST_F(PlatformLogin, EmptyCatalogueSignsInWithoutModel) {
  service.set("GET", "/v1/models", ServiceReply::json(200, {{"data", nlohmann::json::array()}}));
  EXPECT_FALSE(login().has_value());
  EXPECT_EQ(current_session().model, "");
}

TEST_F(PlatformLogin, UnreadableAccountConfigFailsAndIsKept) {
  auto file = std::filesystem::path(dir.path()) / "accounts" / account_key() / "config.toml";
  std::filesystem::create_directories(file.parent_path());
  ASSERT_TRUE(base::write_atomic(file, "[app\nbroken"));
  EXPECT_EQ(login().value().error(), "无法读取账号设置");
  EXPECT_EQ(*base::read_file(file), "[app\nbroken");
  EXPECT_EQ(current_session(), Session{});
  EXPECT_EQ(host.headless().restarts(), 0);
}

TEST_F(PlatformLogin, PublicActions) {
  EXPECT_EQ(platform_public("not a url", "Register", {}).error(), "操作无效");
  EXPECT_EQ(platform_public(service.base(), "", {}).error(), "操作无效");
  EXPECT_TRUE(service.requests().empty());

  auto registered = platform_public(service.base(), "register", nlohmann::json(nullptr));
  ASSERT_TRUE(registered);
  EXPECT_EQ((*registered)["id"], HostedService::kAccountId);
  EXPECT_EQ(service.requests().back().body, "null");
  EXPECT_FALSE(service.requests().back().has_header("authorization"));
  EXPECT_EQ(platform_public(service.base(), "request_reset", "x@example.com")->dump(), "null");
  EXPECT_EQ(service.requests().back().target, "/v1/auth/password-reset-requests");
  EXPECT_EQ(service.requests().back().body, "\"x@example.com\"");
  EXPECT_EQ(platform_public(service.base(), "reset", {{"token", "c"}})->dump(), R"({"ok":true})");
  service.set("POST", "/v1/auth/register", ServiceReply::json(409, {{"message", "邮箱已注册"}}));
  EXPECT_EQ(platform_public(service.base(), "register", {}).error(), "邮箱已注册");
  EXPECT_EQ(current_session(), Session{});
}

class PlatformResume : public testing::PlatformFixture {};

TEST_F(PlatformResume, Cases) {
  using Json = nlohmann::json;
  struct Case {
    const char* name;
    ServiceReply reply;
    std::string stored_key;  // empty: the right key
    bool ok;
    const char* error;
    bool token_kept;
    bool ready;
  };
  const std::string lower_id = "0123456789abcdef0123456789abcdef";
  const Case cases[] = {
      {"same account, other case", ServiceReply::json(200, {{"id", lower_id}}), "", true, "", true, true},
      {"401", ServiceReply::json(401, {{"message", "expired"}}), "", true, "", false, false},
      {"403", {403, ""}, "", true, "", false, false},
      {"500", ServiceReply::json(500, {{"message", "x"}}), "", false, "暂时无法验证账号，请稍后重试", true, false},
      {"302", {302, ""}, "", false, "暂时无法验证账号，请稍后重试", true, false},
      {"other account", ServiceReply::json(200, {{"id", std::string(32, 'f')}}), "", false,
       "登录信息需要更新，请重新登录", true, false},
      {"empty key", ServiceReply::json(200, {{"id", lower_id}}), "-", false, "登录信息需要更新，请重新登录", true,
       false},
      {"not json", {200, ""}, "", false, "账号返回无效", true, false},
      {"no id", ServiceReply::json(200, {{"user", {{"id", lower_id}}}}), "", false, "账号返回无效", true, false},
      {"bad id", ServiceReply::json(200, {{"id", "abc"}}), "", false, "账号返回无效", true, false},
      {"array", ServiceReply::json(200, Json::array()), "", false, "账号返回无效", true, false},
  };
  for (const auto& c : cases) {
    Session stored = signed_in();
    stored.answer_models = {{"interview", "model-i"}};
    if (c.stored_key == "-") stored.account_key.clear();
    ASSERT_TRUE(store_session(host.session_backend(), stored));
    host.account_ready = !c.ok;  // a rejected token must clear a set flag
    bool was_ready = host.account_ready;
    service.set("GET", "/v1/me", c.reply);
    auto answer = platform_resume(host);
    ASSERT_EQ(answer.has_value(), c.ok) << c.name;
    if (c.ok) {
      EXPECT_EQ((*answer)["logged_in"], c.token_kept) << c.name;
      EXPECT_EQ((*answer)["base_url"], service.base()) << c.name;
      EXPECT_EQ(host.account_ready, c.ready) << c.name;
    } else {
      EXPECT_EQ(answer.error(), c.error) << c.name;
      EXPECT_EQ(host.account_ready, was_ready) << c.name;
    }
    // A fresh load sees what the file holds.
    sys::fake::FakeDataProtection reload("alice");
    next_process(reload);
    Session after = current_session();
    EXPECT_EQ(after.token.empty(), !c.token_kept) << c.name;
    EXPECT_EQ(after.account_key, stored.account_key) << c.name;
    EXPECT_EQ(after.answer_models, stored.answer_models) << c.name;
    next_process(protection);
    EXPECT_EQ(service.requests().back().header("authorization"), "Bearer old-token") << c.name;
  }
}

TEST_F(PlatformResume, NoTokenSendsNothing) {
  auto answer = platform_resume(host);
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["logged_in"], false);
  EXPECT_TRUE(service.requests().empty());
  EXPECT_TRUE(host.calls().empty());
}

}  // namespace
}  // namespace nelvo::platform

namespace nelvo::platform {
namespace {

// Sign-in and resume run one at a time; the public actions do not wait for them.
TEST_F(PlatformResume, OperationLockSerialisesSessionOperations) {
  ASSERT_TRUE(store_session(host.session_backend(), signed_in()));
  const auto login_reply = ServiceReply::json(
      200, {{"access_token", "tok-2"}, {"user", {{"id", HostedService::kAccountId}}}});
  service.set("POST", "/v1/auth/login", ServiceReply::hanging());
  auto login = base::spawn([&] { return platform_login(host, service.base(), "a@example.com", "pw"); });
  ASSERT_TRUE(service.wait_requests(1, std::chrono::seconds(10)));
  auto resume = base::spawn([&] { return platform_resume(host); });
  ASSERT_TRUE(platform_public(service.base(), "request_reset", {{"email", "a@example.com"}}));
  EXPECT_FALSE(resume.join_for(std::chrono::milliseconds(200)).has_value());
  EXPECT_TRUE(service.requests_to("GET", "/v1/me").empty());

  service.set("POST", "/v1/auth/login", login_reply);
  service.release_hangs();
  auto signed_in_answer = login.join_for(std::chrono::seconds(10));
  ASSERT_TRUE(signed_in_answer && *signed_in_answer);
  auto resumed = resume.join_for(std::chrono::seconds(10));
  ASSERT_TRUE(resumed && *resumed);
  // The resume saw the session the sign-in stored.
  EXPECT_EQ(service.requests_to("GET", "/v1/me").at(0).header("authorization"), "Bearer tok-2");
}

}  // namespace
}  // namespace nelvo::platform

#include "sys/linux/data_protection.hpp"

namespace nelvo::platform {
namespace {

// A new-account sign-in ends its process; the next process, with the real
// data protection and the same key file, finds the session and resumes it.
TEST_F(PlatformResume, NewAccountRestartThenResumeInTheNextProcess) {
  // Each "process" gets its own protection instance and a fresh session
  // backend, so the second reads only what the first left on disk. (No fork:
  // the fixture's server threads may hold the allocator's lock at that moment.)
  auto key_file = std::filesystem::path(dir.path()) / "keys" / "protection.key";
  sys::linux_impl::SodiumDataProtection first(key_file, false);
  sys::linux_impl::SodiumDataProtection second(key_file, false);
  next_process(first);
  Answer answer = platform_login(host, service.base(), "a@example.com", "pw");
  ASSERT_FALSE(answer.has_value());
  ASSERT_EQ(host.headless().restarts(), 1);
  EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(dir.path()) / "accounts" / account_key() / "config.toml"));

  next_process(second);
  auto status = platform_resume(host);
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ((*status)["logged_in"], true);
  EXPECT_TRUE(host.account_ready);
  EXPECT_EQ(current_session().account_key, account_key());
  EXPECT_EQ(service.requests_to("GET", "/v1/me").at(0).header("authorization"), "Bearer tok-1");
}

}  // namespace
}  // namespace nelvo::platform
