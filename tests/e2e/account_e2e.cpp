// The preferences window of the real program under Xvfb against the hosted
// account service on 127.0.0.1: signing in by typing, the restart into the new
// account and its resume, the account section's balance, a retried purchase,
// the payment QR code, the order watched until it is credited, and signing out.
//
// Each flow runs the program in a child process, since a sign-in and a
// sign-out restart it (the shell execs the test binary again). The test puts
// a "prefs" window of its own in place of the one set-up shows, outside the
// window set, and answers prefs_mode for it; the built-in server address of
// the sign-in page stands for the local service.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>

#include "base/fs.hpp"
#include "platform/session.hpp"
#include "program.hpp"
#include "support/child.hpp"
#include "support/hosted_service.hpp"
#include "x_client.hpp"

namespace nelvo {
namespace {
namespace fs = std::filesystem;
using shell::Json;
using testing::page_click;
using testing::page_script;
using testing::page_wait;
using namespace std::chrono_literals;
const bool kNoAccessibilityBus = setenv("NO_AT_BRIDGE", "1", 1) == 0;

constexpr const char* kBaseEnv = "NELVO_E2E_HOSTED_BASE";
constexpr const char* kFlowEnv = "NELVO_E2E_ACCOUNT_FLOW";
constexpr const char* kSignInTitle = "Orlendo — 登录";
constexpr const char* kSettingsTitle = "Orlendo — 设置";
const std::string kOrderId = "0123456789abcdef0123456789abcdef";

// What the window set will decide for the preferences window.
struct PrefsRequest {
  std::mutex m;
  std::string mode = "onboarding";
  std::string section;
};

void open_prefs(shell::gtk::GtkShell& shell) {
  // Set-up has shown the window set's own; the gate would hide it at sign-in.
  if (auto shown = shell.window("prefs")) {
    ASSERT_TRUE(shown->close());
  }
  shell::WindowSpec spec;
  spec.label = "prefs";
  spec.title = "Orlendo";
  spec.url = "index.html?view=prefs";
  spec.width = 760;
  spec.height = 580;
  spec.x = 120;
  spec.y = 80;
  spec.decorations = false;
  auto made = shell.create_window(spec);
  ASSERT_TRUE(made) << made.error();
}

bool titled(const std::string& title) {
  for (int i = 0; i < 200; ++i) {
    if (testing::window_facts(title)) return true;
    std::this_thread::sleep_for(50ms);  // the X server has no event for a title we can wait on here
  }
  return false;
}

void open_settings(shell::gtk::GtkShell& shell, PrefsRequest& request, const std::string& section) {
  {
    std::lock_guard lock(request.m);
    request.mode = "settings";
    request.section = section;
  }
  auto sent = shell.emit_to("prefs", "prefs:mode", Json{{"mode", "settings"}, {"section", section}});
  EXPECT_TRUE(sent) << sent.error();
}

// A sign-in or sign-out restarts the process: nothing after it runs in this image.
// The restart ends the loop, which ends this wait, and then replaces the
// process: only a page still there afterwards means it never came.
void await_restart(shell::gtk::GtkShell& shell) {
  (void)page_wait(shell, "prefs", "false");
  if (!shell.run_script("prefs", "return 1", 5s)) return;
  std::cout << "phase: no restart" << std::endl;
}

void type_into(shell::gtk::GtkShell& shell, const std::string& selector, const std::string& text) {
  testing::type_into(shell, "prefs", selector, text, kSignInTitle);
}

void sign_in_flow(shell::gtk::GtkShell& shell, PrefsRequest& request, int start) {
  open_prefs(shell);
  if (start == 1) {
    ASSERT_TRUE(page_wait(shell, "prefs", "document.body.textContent.includes('欢迎回来')"));
    ASSERT_TRUE(titled(kSignInTitle));
    std::cout << "phase: welcome" << std::endl;
    testing::expect_screen(shell, "prefs", "signin-welcome");
    // The form holds an address that is not one.
    type_into(shell, "input[name=email]", "not-an-address");
    type_into(shell, "input[name=password]", "correct horse battery");
    if (::testing::Test::HasFatalFailure()) return;
    page_click(shell, "prefs", ".account-submit", kSignInTitle);
    EXPECT_EQ(page_script(shell, "prefs", "return document.querySelector('input[name=email]').matches(':invalid')"), true);
    type_into(shell, "input[name=email]", "a@example.com");
    if (::testing::Test::HasFatalFailure()) return;
    page_click(shell, "prefs", ".account-submit", kSignInTitle);
    await_restart(shell);
    return;
  }
  ASSERT_TRUE(testing::account_ready(shell, "prefs")) << "the resume after the restart readies the account";
  std::cout << "phase: resumed; bar visible " << (shell.window("bar") && shell.window("bar")->is_visible()) << std::endl;
  open_settings(shell, request, "voice");
  ASSERT_TRUE(page_wait(shell, "prefs", "document.querySelector('[aria-current=page]')?.textContent === '语音识别'"));
  ASSERT_TRUE(page_wait(shell, "prefs", "document.body.textContent.includes('每 30 秒声音消耗 2 积分')"));
  ASSERT_TRUE(titled(kSettingsTitle));
  testing::expect_screen(shell, "prefs", "signin-settings-voice");
  std::cout << "phase: settings" << std::endl;
}

void account_flow(shell::gtk::GtkShell& shell, PrefsRequest& request, int start, const std::string& base) {
  if (start == 1) {
    // Signed in from the bar, as the sign-in flow's typing is tested there.
    auto r = shell.run_script("bar",
                              "return await window.__ORLENDO__.invoke('platform_login', {base: " + Json(base).dump() +
                                  ", email: 'a@example.com', password: 'pw'})",
                              20s);
    std::cout << "phase: no restart " << (r ? r->dump() : r.error()) << std::endl;
    return;
  }
  open_prefs(shell);
  if (start == 3) {
    ASSERT_TRUE(page_wait(shell, "prefs", "document.body.textContent.includes('欢迎回来')"));
    EXPECT_EQ(page_script(shell, "prefs", "return !!document.querySelector('.account-message')"), false);
    EXPECT_EQ(page_script(shell, "prefs", "return (await window.__ORLENDO__.invoke('platform_status', {})).logged_in"), false);
    testing::expect_screen(shell, "prefs", "account-signed-out");
    std::cout << "phase: signed out" << std::endl;
    return;
  }
  ASSERT_TRUE(testing::account_ready(shell, "prefs"));
  open_settings(shell, request, "");
  ASSERT_TRUE(page_wait(shell, "prefs", "document.querySelector('.wallet-balance')?.textContent === '1200'"));
  ASSERT_TRUE(page_wait(shell, "prefs", "document.body.textContent.includes('a@example.com')"));
  ASSERT_TRUE(titled(kSettingsTitle));
  testing::expect_screen(shell, "prefs", "account-balance");

  // The first creation fails; the retry sends the same key and gets the order.
  const std::string buy = ".package-list button";
  page_click(shell, "prefs", buy, kSettingsTitle);
  ASSERT_TRUE(page_wait(shell, "prefs", "document.body.textContent.includes('订单创建失败，请稍后重试')"));
  EXPECT_EQ(page_script(shell, "prefs", "return /^[0-9a-f-]{36}$/.test(sessionStorage.getItem('orlendo-recharge-p1-1'))"), true);
  ASSERT_TRUE(page_wait(shell, "prefs", "!document.querySelector('.package-list button').disabled"));
  page_click(shell, "prefs", buy, kSettingsTitle);
  ASSERT_TRUE(page_wait(shell, "prefs", "document.querySelector('img[alt=微信支付二维码]')?.naturalWidth === 220"));
  EXPECT_EQ(page_script(shell, "prefs", "return sessionStorage.getItem('orlendo-recharge-p1-1')"), nullptr);
  EXPECT_EQ(page_script(shell, "prefs", "return document.querySelector('.order-line').textContent"), "请使用微信扫码支付");
  testing::expect_screen(shell, "prefs", "account-order-qr");
  ASSERT_TRUE(page_wait(shell, "prefs", "document.querySelector('.order-line').textContent === '已到账'"));
  EXPECT_TRUE(page_wait(shell, "prefs", "document.querySelector('.prefs-message')?.textContent === '积分已到账'"));
  std::cout << "phase: credited" << std::endl;

  page_click(shell, "prefs", ".prefs-buttons .tone-danger", kSettingsTitle);
  await_restart(shell);
}

// The program as a flow's child runs it, once per start.
TEST(AccountPageE2E, ChildRun) {
  const char* base = std::getenv(kBaseEnv);
  const char* flow = std::getenv(kFlowEnv);
  if (!base || !flow) GTEST_SKIP() << "runs only as the child of the account flows";
  (void)kNoAccessibilityBus;
  int start = testing::count_start();
  std::cout << "phase: start " << start << std::endl;
  PrefsRequest request;
  std::string fixture = base;
  auto intercept = [&request, fixture](shell::Shell&, shell::InvokeRequest& req, const shell::Reply& reply) {
    if (req.command == "prefs_mode") {
      std::lock_guard lock(request.m);
      reply(Json{{"mode", request.mode}, {"section", request.section}});
      return true;
    }
    if ((req.command == "platform_login" || req.command == "platform_public") && req.args.value("base", "x").empty()) {
      std::cout << "page: " << req.command << " with the built-in server" << std::endl;
      req.args["base"] = fixture;
    }
    return false;
  };
  int code = testing::run_program(
      [&](shell::gtk::GtkShell& shell, const base::Result<void>& setup) {
        ASSERT_TRUE(setup) << setup.error();
        if (std::string(flow) == "signin") {
          sign_in_flow(shell, request, start);
        } else {
          account_flow(shell, request, start, fixture);
        }
      },
      intercept);
  EXPECT_EQ(code, 0);
}

struct FlowRun {
  testing::TempDir root;
  std::string out;
  std::string err;
  std::optional<int> code;
};

void run_flow(FlowRun& run, testing::HostedService& service, const std::string& flow) {
  auto env = testing::isolated_env(run.root.path());
  env[kBaseEnv] = service.base();
  env[kFlowEnv] = flow;
  if (const char* docs = std::getenv("NELVO_DOCS_DIR")) env["NELVO_DOCS_DIR"] = docs;
  testing::Child child({fs::read_symlink("/proc/self/exe").string(), "--gtest_filter=AccountPageE2E.ChildRun"}, env);
  run.code = child.wait(150s);
  run.out = child.stdout_text();
  run.err = child.stderr_text();
}

bool has(const std::string& text, const std::string& needle) { return text.find(needle) != std::string::npos; }

TEST(SignInE2E, TypedCredentialsSignInRestartAndResume) {
  testing::HostedService service;
  FlowRun run;
  run_flow(run, service, "signin");
  ASSERT_TRUE(run.code) << run.out << run.err;
  EXPECT_EQ(*run.code, 0) << run.out << run.err;
  EXPECT_TRUE(has(run.out, "phase: welcome")) << run.out;
  EXPECT_TRUE(has(run.out, "page: platform_login with the built-in server")) << run.out;
  EXPECT_TRUE(has(run.out, "phase: start 2")) << run.out << run.err;
  EXPECT_TRUE(has(run.out, "phase: settings")) << run.out << run.err;
  EXPECT_FALSE(has(run.out, "phase: no restart")) << run.out;

  // Only the valid address was sent, with the password as typed.
  auto logins = service.requests_to("POST", "/v1/auth/login");
  ASSERT_EQ(logins.size(), 1u);
  EXPECT_EQ(Json::parse(logins[0].body),
            (Json{{"device_name", "Windows"}, {"email", "a@example.com"}, {"password", "correct horse battery"}}));
  auto me = service.requests_to("GET", "/v1/me");
  ASSERT_EQ(me.size(), 1u);
  EXPECT_EQ(me[0].header("authorization"), std::string("Bearer ") + testing::HostedService::kToken);
  // No form field or token reaches the log.
  EXPECT_FALSE(has(run.err, "correct horse battery"));
  EXPECT_FALSE(has(run.err, testing::HostedService::kToken));
}

TEST(AccountPageE2E, BalancePurchaseRetryCreditAndSignOut) {
  testing::HostedService service;
  service.set("GET", "/v1/wallet", testing::ServiceReply::json(200, {{"available", 1200}, {"held", 30}}));
  service.set("GET", "/v1/recharge-packages",
              testing::ServiceReply::json(200, {{"items", Json::array({{{"id", "p1"}, {"version", 1}, {"name", "入门包"},
                                                                        {"amount_minor", 990}, {"credits", 1000}}})}}));
  service.set("GET", "/v1/wallet/ledger",
              testing::ServiceReply::json(200, {{"items", Json::array({{{"id", "l1"}, {"kind", "question"}, {"balance_delta", -3}},
                                                                      {{"id", "l2"}, {"kind", "gift"}, {"balance_delta", 50}}})}}));
  const Json order = {{"id", kOrderId}, {"credit_state", "pending"}, {"payment_state", "open"},
                      {"code_url", "weixin://wxpay/bizpayurl?pr=e2etest"}};
  Json credited = order;
  credited["credit_state"] = "credited";
  service.set_sequence("POST", "/v1/recharge-orders",
                       {testing::ServiceReply::json(500, {{"message", "订单创建失败，请稍后重试"}}), testing::ServiceReply::json(201, order)});
  service.set_sequence("GET", "/v1/recharge-orders/" + kOrderId,
                       {testing::ServiceReply::json(200, order), testing::ServiceReply::json(200, order),
                        testing::ServiceReply::json(200, credited)});
  FlowRun run;
  run_flow(run, service, "account");
  ASSERT_TRUE(run.code) << run.out << run.err;
  EXPECT_EQ(*run.code, 0) << run.out << run.err;
  EXPECT_TRUE(has(run.out, "phase: credited")) << run.out << run.err;
  EXPECT_TRUE(has(run.out, "phase: start 3")) << run.out;
  EXPECT_TRUE(has(run.out, "phase: signed out")) << run.out << run.err;

  auto creates = service.requests_to("POST", "/v1/recharge-orders");
  ASSERT_EQ(creates.size(), 2u);
  EXPECT_FALSE(creates[0].header("idempotency-key").empty());
  EXPECT_EQ(creates[0].header("idempotency-key"), creates[1].header("idempotency-key"));
  EXPECT_EQ(Json::parse(creates[1].body), (Json{{"package_id", "p1"}, {"package_version", 1}}));
  EXPECT_GE(service.requests_to("GET", "/v1/recharge-orders/" + kOrderId).size(), 3u);
  for (const char* path : {"/v1/wallet", "/v1/wallet/ledger", "/v1/recharge-packages", "/v1/me"}) {
    auto reads = service.requests_to("GET", path);
    ASSERT_FALSE(reads.empty()) << path;
    EXPECT_EQ(reads[0].header("authorization"), std::string("Bearer ") + testing::HostedService::kToken) << path;
  }
  auto logout = service.requests_to("POST", "/v1/auth/logout");
  ASSERT_EQ(logout.size(), 1u);
  EXPECT_EQ(logout[0].header("authorization"), std::string("Bearer ") + testing::HostedService::kToken);
  EXPECT_FALSE(has(run.err, testing::HostedService::kToken));
}

}  // namespace
}  // namespace nelvo
