#include "platform/requests.hpp"

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "platform/request.hpp"
#include "support/platform_fixture.hpp"

namespace nelvo::platform {
namespace {
using testing::ServiceReply;

class PlatformRequests : public testing::PlatformFixture {
 protected:
  void SetUp() override {
    PlatformFixture::SetUp();
    ASSERT_TRUE(store_session(host.session_backend(), signed_in()));
  }
  Answer call(const std::string& action, std::optional<Json> payload = std::nullopt,
              std::optional<std::string> key = std::nullopt, const std::string& label = "prefs") {
    return platform_request(host, prompts, label, action, payload, key);
  }
  UpdatePromptState prompts;
};

TEST_F(PlatformRequests, PassThroughRows) {
  struct Row {
    const char* action;
    std::optional<Json> payload;
    std::optional<std::string> key;
    const char* method;
    const char* target;
    const char* body;
  };
  const std::string upper(32, 'A');
  const Row rows[] = {
      {"me", Json{{"x", 1}}, std::nullopt, "GET", "/v1/me", ""},
      {"models", std::nullopt, "k-models", "GET", "/v1/models", ""},
      {"wallet", std::nullopt, "k-wallet", "GET", "/v1/wallet", ""},
      {"ledger", Json{{"page", 2}}, std::nullopt, "GET", "/v1/wallet/ledger", ""},
      {"packages", std::nullopt, std::nullopt, "GET", "/v1/recharge-packages", ""},
      {"order", Json{{"id", upper}}, std::nullopt, "GET", "/v1/recharge-orders/AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", ""},
      {"redeem", std::nullopt, std::nullopt, "POST", "/v1/wallet/redemptions", ""},
      {"redeem", Json{{"code", "C1"}}, std::nullopt, "POST", "/v1/wallet/redemptions", R"({"code":"C1"})"},
      {"create_order", Json{{"package_id", "p1"}, {"package_version", 3}}, "idem-1", "POST", "/v1/recharge-orders",
       R"({"package_id":"p1","package_version":3})"},
  };
  for (const auto& r : rows) {
    service.clear_requests();
    auto answer = call(r.action, r.payload, r.key);
    ASSERT_TRUE(answer && *answer) << r.action << ": " << (answer && !*answer ? answer->error() : "");
    ASSERT_EQ(service.requests().size(), 1u) << r.action;
    auto seen = service.requests().back();
    EXPECT_EQ(seen.method, r.method) << r.action;
    EXPECT_EQ(seen.target, r.target) << r.action;
    EXPECT_EQ(seen.body, r.body) << r.action;
    EXPECT_EQ(seen.header("authorization"), "Bearer old-token") << r.action;
    EXPECT_EQ(seen.header("idempotency-key"), r.key.value_or("")) << r.action;
  }
  EXPECT_EQ((*call("wallet").value())["balance"], 1200);
}

TEST_F(PlatformRequests, RefusedActionsAndOrderIdsSendNothing) {
  struct Row {
    const char* action;
    std::optional<Json> payload;
    const char* error;
  };
  const Row rows[] = {
      {"Me", std::nullopt, "操作无效"},
      {"me ", std::nullopt, "操作无效"},
      {"", std::nullopt, "操作无效"},
      {"order", std::nullopt, "订单无效"},
      {"order", Json("0123456789abcdef0123456789abcdef"), "订单无效"},
      {"order", Json{{"id", std::string(31, 'a')}}, "订单无效"},
      {"order", Json{{"id", std::string(33, 'a')}}, "订单无效"},
      {"order", Json{{"id", std::string(31, 'a') + "g"}}, "订单无效"},
      {"order", Json{{"id", 12}}, "订单无效"},
      {"select_model", Json{{"model", 1}}, "模型无效"},
      {"select_answer_model", std::nullopt, "模型选择无效"},
      {"select_answer_model", Json("x"), "回答模式无效"},
      {"select_answer_model", Json{{"workflow", "written"}}, "模型无效"},
  };
  for (const auto& r : rows) EXPECT_EQ(call(r.action, r.payload).value().error(), r.error) << r.action;
  EXPECT_TRUE(service.requests().empty());
}

TEST_F(PlatformRequests, SignedOutSessionRequestsAndUpdates) {
  Session no_server;
  ASSERT_TRUE(store_session(host.session_backend(), no_server));
  EXPECT_EQ(call("me").value().error(), "请先设置服务器地址");
  Session bad;
  bad.base_url = "http://10.0.0.9";
  ASSERT_TRUE(store_session(host.session_backend(), bad));
  EXPECT_EQ(call("updates").value().error(), "服务器地址需为 HTTPS，本机开发可用 HTTP");
  EXPECT_TRUE(service.requests().empty());

  // The update check never carries the bearer token, signed in or not.
  ASSERT_TRUE(store_session(host.session_backend(), signed_in()));
  service.set("GET", "/v1/updates/windows", ServiceReply::json(200, {{"version", "9.0.0"}}));
  auto answer = call("updates", Json{{"x", 1}}, "ignored");
  ASSERT_TRUE(answer && *answer);
  EXPECT_EQ((**answer)["version"], "9.0.0");
  auto seen = service.requests().back();
  EXPECT_EQ(seen.target, "/v1/updates/windows?version=1.0.5");
  EXPECT_FALSE(seen.has_header("authorization"));
  EXPECT_FALSE(seen.has_header("idempotency-key"));
}

TEST_F(PlatformRequests, LogoutOrder) {
  Session before = current_session();
  base::log::Capture logs;
  EXPECT_FALSE(call("logout").has_value());
  EXPECT_EQ(host.calls(),
            (std::vector<std::string>{"clear_account_ready", "reconcile_after_logout", "stop_listening", "restart"}));
  auto logout = service.requests_to("POST", "/v1/auth/logout");
  ASSERT_EQ(logout.size(), 1u);
  EXPECT_EQ(logout[0].header("authorization"), "Bearer old-token");
  Session after = current_session();
  EXPECT_EQ(after.base_url, before.base_url);
  EXPECT_TRUE(after.token.empty() && after.model.empty() && after.account_key.empty() && after.answer_models.empty());
  EXPECT_EQ(host.headless().restarts(), 1);
}

TEST_F(PlatformRequests, LogoutWithoutServiceStillRestarts) {
  Session s = signed_in();
  s.base_url = "http://127.0.0.1:1";
  ASSERT_TRUE(store_session(host.session_backend(), s));
  EXPECT_FALSE(call("logout").has_value());
  EXPECT_EQ(host.headless().restarts(), 1);
  // The new process reads the signed-out session with the address kept.
  sys::fake::FakeDataProtection again("alice");
  next_process(again);
  EXPECT_EQ(platform_status().dump(),
            R"({"answer_models":{},"base_url":"http://127.0.0.1:1","logged_in":false,"model":""})");
}

TEST_F(PlatformRequests, LogoutStoreFailureKeepsTheUserSignedIn) {
  host.account_ready = true;
  protection.fail_protect = true;
  EXPECT_EQ(call("logout").value().error(), "无法保护登录凭据，请重新登录");
  EXPECT_TRUE(host.calls().empty());
  EXPECT_TRUE(host.account_ready);
  EXPECT_EQ(current_session().token, "old-token");
  EXPECT_TRUE(service.requests().empty());
}

TEST_F(PlatformRequests, SelectModel) {
  auto answer = call("select_model", Json{{"model", "model-a"}});
  ASSERT_TRUE(answer && *answer);
  EXPECT_EQ((**answer)["model"], "model-a");
  EXPECT_EQ(current_session().model, "model-a");
  EXPECT_EQ(host.live.model, "model-a");
  EXPECT_TRUE(host.headless().events_named("platform:changed").empty());

  EXPECT_EQ(call("select_model", Json{{"model", "model-w"}}).value().error(), "模型不可用，请刷新模型目录");
  service.set("GET", "/v1/models", ServiceReply::json(200, {{"data", Json::array()}}));
  EXPECT_EQ(call("select_model", Json{{"model", "model-a"}}).value().error(), "模型不可用，请刷新模型目录");
  EXPECT_EQ(current_session().model, "model-a");
}

TEST_F(PlatformRequests, SelectModelFailures) {
  host.fail_save = true;
  EXPECT_EQ(select_model(host, "model-b").error(), "无法保存模型选择");
  host.fail_save = false;

  // The configuration is saved, the session store fails: only the file changed.
  protection.fail_protect = true;
  EXPECT_EQ(select_model(host, "model-a").error(), "无法保护登录凭据，请重新登录");
  EXPECT_EQ(host.saved.model, "model-a");
  EXPECT_EQ(host.live.model, "");
  EXPECT_EQ(current_session().model, "model-b");
  protection.fail_protect = false;

  Session out = signed_in();
  out.token.clear();
  ASSERT_TRUE(store_session(host.session_backend(), out));
  service.clear_requests();
  EXPECT_EQ(select_model(host, "model-a").error(), "请先登录");
  EXPECT_EQ(call("select_answer_model", Json{{"workflow", "written"}, {"model", ""}}).value().error(), "请先登录");
  EXPECT_TRUE(service.requests().empty());
}

TEST_F(PlatformRequests, SelectAnswerModel) {
  auto answer = call("select_answer_model", Json{{"workflow", "written"}, {"model", "model-w"}});
  ASSERT_TRUE(answer && *answer);
  EXPECT_EQ((**answer)["answer_models"], Json({{"written", "model-w"}}));
  auto events = host.headless().events_named("platform:changed");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].payload, **answer);
  EXPECT_EQ(events[0].label, "");

  struct Row {
    Json payload;
    const char* error;
  };
  const Row rows[] = {
      {{{"workflow", "Written"}, {"model", "model-w"}}, "回答模式无效"},
      {{{"workflow", "written"}, {"model", "model-i"}}, "模型不可用，请刷新模型目录"},
  };
  for (const auto& r : rows) EXPECT_EQ(call("select_answer_model", r.payload).value().error(), r.error);
  // An empty model clears the entry.
  ASSERT_TRUE(call("select_answer_model", Json{{"workflow", "written"}, {"model", ""}}).value());
  EXPECT_TRUE(current_session().answer_models.empty());

  Session s = signed_in();
  s.base_url = "http://127.0.0.1:1";
  ASSERT_TRUE(store_session(host.session_backend(), s));
  EXPECT_EQ(call("select_answer_model", Json{{"workflow", "Written"}, {"model", "x"}}).value().error(),
            "服务器连接失败，请检查网络");
}

TEST(PlatformAnswerModelCheck, Cases) {
  const Json catalogue = {{"data", Json::array()},
                          {"answer_models",
                           {{"written", Json::array({{{"id", "w1"}}, {{"id", 5}}})},
                            {"interview", Json::array()},
                            {"broken", Json::object()}}}};
  struct Row {
    Json catalogue;
    const char* workflow;
    const char* model;
    const char* error;  // empty: accepted
  };
  const Row rows[] = {
      {catalogue, "written", "w1", ""},
      {catalogue, "written", "", ""},
      {catalogue, "interview", "", ""},
      {catalogue, "interview", "w1", "模型不可用，请刷新模型目录"},
      {catalogue, "written", "5", "模型不可用，请刷新模型目录"},
      {catalogue, "broken", "", "回答模式无效"},
      {catalogue, "Written", "w1", "回答模式无效"},
      {Json{{"data", Json::array()}}, "written", "", "服务端尚不支持分别选择回答模型，请更新服务端"},
      {Json{{"answer_models", {{"written", Json::object()}}}}, "written", "", "服务端尚不支持分别选择回答模型，请更新服务端"},
      {Json::array(), "interview", "x", "服务端尚不支持分别选择回答模型，请更新服务端"},
  };
  for (const auto& r : rows) {
    auto ok = check_answer_model(r.catalogue, r.workflow, r.model);
    EXPECT_EQ(ok ? std::string() : ok.error(), r.error) << r.workflow << "/" << r.model;
  }
}

class PlatformUpdatePrompt : public ::testing::Test {
 protected:
  base::Result<Json> claim(const std::string& label, const std::string& owner, const std::string& version,
                           Json manual = nullptr) {
    Json payload = {{"owner", owner}, {"version", version}};
    if (!manual.is_null()) payload["manual"] = manual;
    return update_prompt_claim(state, visible, label, payload);
  }
  UpdatePromptState state;
  std::vector<std::string> visible{"bar", "prefs"};
};

TEST_F(PlatformUpdatePrompt, Claims) {
  EXPECT_EQ(*claim("alert", "o0", "2.0"), false);  // hidden window
  EXPECT_FALSE(state.holder);
  EXPECT_EQ(*claim("bar", "o1", "2.0"), true);
  EXPECT_EQ(*claim("bar", "o1", "2.0"), true);  // repeated
  EXPECT_EQ(*claim("bar", "o2", "2.0"), false);
  EXPECT_EQ(*claim("prefs", "o3", "2.0"), false);
  visible = {"prefs"};
  EXPECT_EQ(*claim("prefs", "o3", "2.0"), true);  // the bar went away
  EXPECT_EQ(state.holder->label, "prefs");

  // Dismissing or releasing what one does not hold changes nothing.
  EXPECT_TRUE(update_prompt_give_up(state, "bar", Json{{"owner", "o3"}}, true)->is_null());
  EXPECT_TRUE(update_prompt_give_up(state, "prefs", Json{{"owner", "o1"}}, true)->is_null());
  EXPECT_TRUE(state.holder && state.dismissed.empty());

  EXPECT_TRUE(update_prompt_give_up(state, "prefs", Json{{"owner", "o3"}}, true)->is_null());
  EXPECT_FALSE(state.holder);
  visible = {"bar", "prefs"};
  EXPECT_EQ(*claim("bar", "o1", "2.0"), false);
  EXPECT_EQ(*claim("bar", "o1", "2.0", "true"), false);  // the text "true" is automatic
  EXPECT_EQ(*claim("bar", "o1", "2.0", true), true);
  EXPECT_EQ(*claim("bar", "o1", "2.1"), false);  // another version in a visible holder's window

  EXPECT_TRUE(update_prompt_give_up(state, "bar", Json{{"owner", "o1"}}, false)->is_null());
  EXPECT_EQ(*claim("prefs", "o4", "2.1"), true);
}

TEST_F(PlatformUpdatePrompt, PayloadChecks) {
  EXPECT_EQ(*claim("bar", std::string(128, 'o'), std::string(64, 'v')), true);
  state.holder.reset();
  const std::string han = "\u4e2d";  // three UTF-8 bytes
  struct Row {
    std::optional<Json> payload;
    const char* error;
  };
  const Row rows[] = {
      {std::nullopt, "更新提示无效"},
      {Json{{"owner", std::string(129, 'o')}, {"version", "1"}}, "更新提示无效"},
      {Json{{"owner", ""}, {"version", "1"}}, "更新提示无效"},
      {Json{{"owner", 3}, {"version", "1"}}, "更新提示无效"},
      {Json{{"owner", "o"}}, "更新版本无效"},
      {Json{{"owner", "o"}, {"version", ""}}, "更新版本无效"},
      {Json{{"owner", "o"}, {"version", std::string(65, 'v')}}, "更新版本无效"},
      {Json{{"owner", "o"}, {"version", [&] { std::string s; for (int i = 0; i < 22; ++i) s += han; return s; }()}},
       "更新版本无效"},
  };
  for (const auto& r : rows) EXPECT_EQ(update_prompt_claim(state, visible, "bar", r.payload).error(), r.error);
  EXPECT_EQ(update_prompt_give_up(state, "bar", Json{{"owner", 1}}, true).error(), "更新提示无效");
  EXPECT_EQ(update_prompt_give_up(state, "bar", std::nullopt, false).error(), "更新提示无效");
  EXPECT_TRUE(update_prompt_give_up(state, "bar", Json{{"owner", std::string(500, 'o')}}, false)->is_null());
}

TEST_F(PlatformRequests, ClaimUsesTheShellsVisibleWindows) {
  auto& shell = host.headless();
  shell::WindowSpec bar;
  bar.label = "bar";
  shell::WindowSpec prefs;
  prefs.label = "prefs";
  prefs.visible = false;
  ASSERT_TRUE(shell.create_window(bar));
  ASSERT_TRUE(shell.create_window(prefs));
  Json payload = {{"owner", "o"}, {"version", "2.0"}};
  EXPECT_EQ(*call("update_prompt_claim", payload, std::nullopt, "prefs").value(), false);
  EXPECT_EQ(*call("update_prompt_claim", payload, std::nullopt, "bar").value(), true);
  EXPECT_TRUE(call("update_prompt_release", Json{{"owner", "o"}}, std::nullopt, "bar").value()->is_null());
  EXPECT_TRUE(service.requests().empty());
}

}  // namespace
}  // namespace nelvo::platform
