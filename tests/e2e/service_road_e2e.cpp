// The road a new user takes, on the real program under Xvfb with the account
// service it carries as the built-in address: the sign-in window's
// registration, the restart by exec into the new account and its resume, the
// bar, a screenshot question answered by the service's upstream (a Chat
// Completions stub on 127.0.0.1) and stored with its session; started again,
// it resumes by itself. Nothing is rewritten between the pages and the program.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <iostream>

#include "base/fs.hpp"
#include "program.hpp"
#include "support/child.hpp"
#include "support/http_server.hpp"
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

constexpr const char* kChildEnv = "NELVO_E2E_SERVICE_ROAD";
constexpr const char* kSignInTitle = "Orlendo — 登录";
constexpr const char* kEmail = "new.user@example.com";
constexpr const char* kPassword = "a long enough password";

void register_on_the_sign_in_page(shell::gtk::GtkShell& shell) {
  ASSERT_TRUE(page_wait(shell, "prefs", "document.body.textContent.includes('欢迎回来')"));
  page_click(shell, "prefs", ".account-switch button", kSignInTitle);
  ASSERT_TRUE(page_wait(shell, "prefs", "document.body.textContent.includes('创建账号')"));
  testing::type_into(shell, "prefs", "input[name=email]", kEmail, kSignInTitle);
  testing::type_into(shell, "prefs", "input[name=password]", kPassword, kSignInTitle);
  testing::type_into(shell, "prefs", "input[name=confirmation]", kPassword, kSignInTitle);
  if (::testing::Test::HasFatalFailure()) return;
  std::cout << "phase: registering" << std::endl;
  page_click(shell, "prefs", ".account-submit", kSignInTitle);
  // The sign-in restarts the program by exec once its main loop has ended;
  // only a refusal leaves a message on the page.
  auto message = shell.run_script("prefs",
                                  "for (let i = 0; i < 600; i++) {"
                                  " const m = document.querySelector('.account-message')?.textContent;"
                                  " if (m) return m; await new Promise((r) => setTimeout(r, 25)); } return null",
                                  std::chrono::seconds(20));
  if (message && message->is_string()) std::cout << "phase: no restart: " << message->dump() << std::endl;
}

void ask_a_screenshot_question(shell::gtk::GtkShell& shell) {
  Json seen = testing::script(
      shell,
      "const api = window.__ORLENDO__; const events = []; let ended;"
      " const over = new Promise((r) => { ended = r; });"
      " for (const name of ['ask:state', 'ask:done', 'ask:error']) {"
      "   await api.listen(name, (p) => { events.push([name, p]);"
      "     if (name === 'ask:state' && p.state === 'idle') ended(); });"
      " }"
      " await api.invoke('ask_send', {text: 'What is on my screen?', withScreen: true, attachments: []});"
      " await over;"
      " const done = events.find((e) => e[0] === 'ask:done');"
      " const rows = done ? await api.invoke('session_get', {id: done[1].session_id}) : null;"
      " return {events, rows};");
  std::cout << "phase: asked " << seen.dump() << std::endl;
}

// The program as the road's child runs it, once per start.
TEST(ServiceRoadE2E, ChildRun) {
  if (!std::getenv(kChildEnv)) GTEST_SKIP() << "runs only as the child of ServiceRoadE2E.RegisterRestartResumeAndAsk";
  (void)kNoAccessibilityBus;
  int start = testing::count_start();
  std::cout << "phase: start " << start << std::endl;
  int code = testing::run_program([&](shell::gtk::GtkShell& shell, const base::Result<void>& setup) {
    ASSERT_TRUE(setup) << setup.error();
    if (start == 1) return register_on_the_sign_in_page(shell);
    ASSERT_TRUE(testing::account_ready(shell, "bar")) << "the resume opens the workspace";
    ASSERT_TRUE(page_wait(shell, "bar", "document.visibilityState === 'visible'"));
    std::cout << "phase: workspace open" << std::endl;
    if (start == 2) ask_a_screenshot_question(shell);
  });
  EXPECT_EQ(code, 0);
}

TEST(ServiceRoadE2E, RegisterRestartResumeAndAsk) {
  testing::LoopbackServer upstream;
  Json asked;
  upstream.route("POST", "/v1/chat/completions", [&](const testing::RecordedRequest& r) {
    asked = Json::parse(r.body, nullptr, false);
    return testing::Reply::sse(
        "data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"A terminal \"}}]}\n\n"
        "data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"and a bar.\"},\"finish_reason\":\"stop\"}]}\n\n"
        "data: [DONE]\n\n");
  });
  testing::TempDir root;
  auto env = testing::isolated_env(root.path());
  env[kChildEnv] = "1";
  // The operator's settings of the program's own service, in its data folder.
  const fs::path service_dir = fs::path(env.at("ORLENDO_DATA_DIR")) / "service";
  ASSERT_TRUE(base::create_private_dir(service_dir));
  ASSERT_TRUE(base::write_atomic(service_dir / "service.toml",
                                 "[[upstream]]\nkind = \"compatible\"\nbase_url = \"" + upstream.base_url() +
                                     "/v1\"\nmodels = [\"stub-model\"]\nvision_models = [\"stub-model\"]\n"));

  std::string out, err;
  auto run_child = [&] {
    testing::Child child({fs::read_symlink("/proc/self/exe").string(), "--gtest_filter=ServiceRoadE2E.ChildRun"}, env);
    auto code = child.wait(150s);
    out += child.stdout_text();
    err += child.stderr_text();
    return code;
  };
  auto first = run_child();  // registers, restarts by exec, resumes and asks
  ASSERT_TRUE(first) << out << err;
  EXPECT_EQ(*first, 0) << out << err;
  EXPECT_NE(out.find("phase: registering"), std::string::npos) << out;
  EXPECT_EQ(out.find("phase: no restart"), std::string::npos) << out;
  EXPECT_NE(out.find("phase: start 2"), std::string::npos) << out << err;
  auto asked_at = out.find("phase: asked ");
  ASSERT_NE(asked_at, std::string::npos) << out << err;
  Json seen = Json::parse(out.substr(asked_at + 13, out.find('\n', asked_at) - asked_at - 13), nullptr, false);
  ASSERT_TRUE(seen.is_object()) << out;
  Json rows = seen["rows"];
  ASSERT_TRUE(rows.is_array() && rows.size() == 2) << seen.dump();
  EXPECT_EQ(rows[1]["role"], "assistant");
  EXPECT_EQ(rows[1]["content"], "A terminal and a bar.");
  // The upstream got the question with its screenshot.
  ASSERT_TRUE(asked.is_object());
  EXPECT_EQ(asked["model"], "stub-model");
  EXPECT_NE(asked.dump().find("data:image/jpeg;base64,"), std::string::npos);
  EXPECT_NE(asked.dump().find("What is on my screen?"), std::string::npos);

  auto again = run_child();  // started again: it resumes by itself
  ASSERT_TRUE(again) << out << err;
  EXPECT_EQ(*again, 0) << out << err;
  EXPECT_NE(out.find("phase: start 3"), std::string::npos) << out;
  auto opened = out.find("phase: workspace open");
  EXPECT_NE(opened, std::string::npos);
  EXPECT_NE(out.find("phase: workspace open", opened + 1), std::string::npos) << out;
  // Nothing secret in the log.
  EXPECT_EQ(err.find(kPassword), std::string::npos);
}

}  // namespace
}  // namespace nelvo
