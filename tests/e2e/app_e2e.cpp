// The program's own start-up, setup and dispatcher on the real GTK shell under
// Xvfb, driven from its bar page: commands, gate events, and a hosted sign-in
// that restarts the process and resumes on the next start.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <thread>

#include "base/fs.hpp"
#include "lib/app.hpp"
#include "config/config.hpp"
#include "config/json.hpp"
#include "platform/account.hpp"
#include "platform/session.hpp"
#include "program.hpp"
#include "shell/gtk/gtk_shell.hpp"
#include "support/ask_fixture.hpp"
#include "support/child.hpp"
#include "support/hosted_service.hpp"
#include "sys/data_protection.hpp"
#include "sys/fake/fake_message_box.hpp"
#include "sys/folders.hpp"

namespace nelvo {
namespace {
namespace fs = std::filesystem;
using shell::Json;
using namespace std::chrono_literals;
using testing::isolated_env;
using testing::next_event_after;
using testing::run_program;
using testing::script;
constexpr auto kWait = 20s;

TEST(CoreE2E, BarPageListsSessionsAndHearsTheGate) {
  testing::TempDir root;
  std::vector<std::unique_ptr<testing::ScopedEnv>> env;
  for (const auto& [name, value] : isolated_env(root.path())) env.push_back(std::make_unique<testing::ScopedEnv>(name, value));

  int code = run_program([](shell::gtk::GtkShell& shell, const base::Result<void>& setup) {
    ASSERT_TRUE(setup) << setup.error();
    EXPECT_EQ(script(shell, "return await window.__ORLENDO__.invoke('session_list', {})"), Json::array());
    // A fresh data directory has no account, so every reconcile says the gate is shut.
    EXPECT_EQ(script(shell, next_event_after("app:state", "window.__ORLENDO__.invoke('permissions_request_screen', {})")),
              (Json{{"gate", "needs_permission"}}));
  });
  EXPECT_EQ(code, 0);
  // The database the reply came from lives in the temporary data directory.
  bool found = false;
  for (const auto& entry : fs::recursive_directory_iterator(root / "data")) found |= entry.path().filename() == "nelvo.db";
  EXPECT_TRUE(found);
}

// The keys of an object and of its "app" section, in the order a page sees them.
std::vector<std::string> key_order(const Json& keys) {
  std::vector<std::string> out;
  for (const auto& k : keys["top"]) out.push_back(k.get<std::string>());
  out.push_back("|");
  for (const auto& k : keys["app"]) out.push_back(k.get<std::string>());
  return out;
}

TEST(CoreE2E, RecordsReachThePageInFieldOrder) {
  testing::TempDir root;
  std::vector<std::unique_ptr<testing::ScopedEnv>> env;
  for (const auto& [name, value] : isolated_env(root.path())) env.push_back(std::make_unique<testing::ScopedEnv>(name, value));

  Json declared = config::to_json(config::Config{});
  Json want_keys = Json::object();
  want_keys["top"] = Json::array();
  want_keys["app"] = Json::array();
  for (const auto& [k, v] : declared.items()) want_keys["top"].push_back(k);
  for (const auto& [k, v] : declared["app"].items()) want_keys["app"].push_back(k);
  auto want = key_order(want_keys);
  // Sorted keys would differ from the declared order ("app" comes first, "models" before "hotkeys").
  auto sorted = want;
  std::sort(sorted.begin(), sorted.begin() + static_cast<long>(want_keys["top"].size()));
  ASSERT_NE(sorted, want);

  int code = run_program([&](shell::gtk::GtkShell& shell, const base::Result<void>& setup) {
    ASSERT_TRUE(setup) << setup.error();
    const std::string keys = "(r) => ({top: Object.keys(r), app: Object.keys(r.app)})";
    Json reply = script(shell, "const r = await window.__ORLENDO__.invoke('config_get', {}); return (" + keys + ")(r);");
    EXPECT_EQ(key_order(reply), want) << reply.dump();
    Json event = script(shell, "const r = await (async () => {" +
                                   next_event_after("config:changed",
                                                    "window.__ORLENDO__.invoke('config_set', {key: 'app.appearance',"
                                                    " value: 'dark'})") +
                                   "})(); return (" + keys + ")(r);");
    EXPECT_EQ(key_order(event), want) << event.dump();
  });
  EXPECT_EQ(code, 0);
}

// Set for the child run of the sign-in test: the hosted service's address.
constexpr const char* kHostedBaseEnv = "NELVO_E2E_HOSTED_BASE";

// The program as the sign-in test's child runs it, once per start. A fresh start
// signs in from the bar page; a new account restarts the process (the shell
// execs this binary again with the same arguments and environment), and that
// start finds the stored session and resumes it from the page.
TEST(PlatformE2E, SignInChildRun) {
  const char* hosted = std::getenv(kHostedBaseEnv);
  if (!hosted) GTEST_SKIP() << "runs only as the child of PlatformE2E.SignInRestartsAndResumes";
  // Each start's preferences page resumes as it mounts (taking the start's
  // own resume, on a start with a stored session): the test goes on only once
  // that resume has answered, so no resume of a start is still on its way
  // when the test's own goes out or the next start begins.
  auto [answered_tx, answered] = base::channel<bool>(1);
  auto page_resume = [tx = answered_tx](shell::Shell& shell, shell::InvokeRequest& req, const shell::Reply& reply) {
    if (req.label != "prefs" || req.command != "platform_resume") return false;
    lib::invoke_handler(shell, std::move(req), [reply, tx](base::Result<Json> r) mutable {
      reply(std::move(r));
      (void)tx.try_send(true);
    });
    return true;
  };
  int code = run_program(
      [hosted, &answered](shell::gtk::GtkShell& shell, const base::Result<void>& setup) {
        ASSERT_TRUE(setup) << setup.error();
        // A start with a stored session loads that page only once asked.
        if (!platform::current_session().token.empty()) {
          ASSERT_TRUE(shell.run_script("prefs", "return true", kWait));
        }
        ASSERT_TRUE(answered.recv_for(kWait)) << "the page did not resume";
        Json status = script(shell, "return await window.__ORLENDO__.invoke('platform_status', {})");
        if (status.value("logged_in", false) == false) {
          std::cout << "phase: signing in" << std::endl;
          // A new account never answers: the process is replaced by the restart.
          auto r = shell.run_script("bar",
                                    "return await window.__ORLENDO__.invoke('platform_login', {base: " +
                                        Json(hosted).dump() + ", email: 'a@example.com', password: 'pw'})",
                                    kWait);
          // Only seen when no restart came (a failed sign-in, say): tells why.
          std::cout << "phase: sign-in answered " << (r ? r->dump() : r.error()) << std::endl;
          return;
        }
        std::cout << "phase: resuming " << status.dump() << std::endl;
        Json answer = script(shell,
                             "let heard; const seen = new Promise((r) => { heard = r; });"
                             " await window.__ORLENDO__.listen('app:state', (p) => heard(p));"
                             " const reply = await window.__ORLENDO__.invoke('platform_resume', {});"
                             " return {reply, event: await seen};");
        std::cout << "phase: resumed " << answer.dump() << std::endl;
      },
      page_resume);
  EXPECT_EQ(code, 0);
}

TEST(PlatformE2E, SignInRestartsAndResumes) {
  testing::TempDir root;
  testing::HostedService service;
  auto env = isolated_env(root.path());
  env[kHostedBaseEnv] = service.base();
  testing::Child child({fs::read_symlink("/proc/self/exe").string(), "--gtest_filter=PlatformE2E.SignInChildRun"}, env);
  auto code = child.wait(60s);
  ASSERT_TRUE(code) << child.stdout_text() << child.stderr_text();
  std::string out = child.stdout_text();
  EXPECT_EQ(*code, 0) << out << child.stderr_text();

  // Two starts of the one process: sign-in, then resume after the restart.
  EXPECT_NE(out.find("phase: signing in"), std::string::npos) << out;
  EXPECT_NE(child.stderr_text().find("shell: restarting"), std::string::npos);
  auto resumed_at = out.find("phase: resumed ");
  ASSERT_NE(resumed_at, std::string::npos) << out << child.stderr_text();
  auto line = out.substr(resumed_at + 15, out.find('\n', resumed_at) - resumed_at - 15);
  Json resumed = Json::parse(line, nullptr, false);
  ASSERT_FALSE(resumed.is_discarded()) << line;
  EXPECT_EQ(resumed["reply"]["logged_in"], true) << line;
  EXPECT_EQ(resumed["reply"]["base_url"], service.base()) << line;
  // The resumed account with onboarding done opens the workspace.
  EXPECT_EQ(resumed["event"], (Json{{"gate", "main"}})) << line;

  EXPECT_EQ(service.requests_to("POST", "/v1/auth/login").size(), 1u);
  // The first start's page found no session; the second start's page
  // resumed, then the test did.
  EXPECT_EQ(service.requests_to("GET", "/v1/me").size(), 2u);
  auto key = platform::derive_account_key(service.base(), testing::HostedService::kAccountId).value();
  EXPECT_TRUE(fs::exists(root / "data/accounts" / key / "config.toml"));
  // The stored session is sealed: its token is not on disk in the clear.
  auto sealed = base::read_file(root / "data" / platform::kSessionFile);
  ASSERT_TRUE(sealed) << sealed.error();
  EXPECT_EQ(sealed->find(testing::HostedService::kToken), std::string::npos);
  // With no Secret Service reachable, its key went to the temporary config folder.
  EXPECT_TRUE(fs::exists(root / "config/orlendo/protection.key"));
}

// A question typed on the bar page of a signed-in program: the hosted service
// answers it, the page hears the run's events, and the session's rows are there.
TEST(AskE2E, TheBarPageAsksTheHostedServiceAndReadsTheStoredTurns) {
  testing::TempDir root;
  testing::HostedService service;
  std::vector<std::unique_ptr<testing::ScopedEnv>> env;
  for (const auto& [name, value] : isolated_env(root.path())) env.push_back(std::make_unique<testing::ScopedEnv>(name, value));
  service.set("POST", "/v1/assist/written",
              testing::ServiceReply(200, testing::chat_stream({"Hello ", "from the service"}, 11, 4), "text/event-stream"));
  // A stored session, as a sign-in leaves it; the page resumes it.
  ASSERT_TRUE(testing::store_signed_in_session(service));

  Json seen;
  int code = run_program([&](shell::gtk::GtkShell& shell, const base::Result<void>& setup) {
    ASSERT_TRUE(setup) << setup.error();
    EXPECT_EQ(script(shell, next_event_after("app:state", "window.__ORLENDO__.invoke('platform_resume', {})")),
              (Json{{"gate", "main"}}));
    seen = script(shell,
                  "const api = window.__ORLENDO__; const events = []; let ended;"
                  " const over = new Promise((r) => { ended = r; });"
                  " for (const name of ['ask:state', 'ask:chunk', 'ask:done', 'ask:error']) {"
                  "   await api.listen(name, (p) => { events.push([name, p]);"
                  "     if (name === 'ask:state' && p.state === 'idle') ended(); });"
                  " }"
                  " const sent = await api.invoke('ask_send', {text: 'Hello from the page', withScreen: false,"
                  "   attachments: []});"
                  " await over;"
                  " const rows = await api.invoke('session_get', {id: events[0][1].session_id});"
                  " return {sent, events, rows};");
  });
  EXPECT_EQ(code, 0);
  ASSERT_TRUE(seen.is_object()) << seen.dump();
  EXPECT_EQ(seen["sent"], true);
  std::vector<std::string> names;
  for (const auto& e : seen["events"]) names.push_back(e[0].get<std::string>() + (e[0] == "ask:state" ? " " + e[1]["state"].get<std::string>() : ""));
  EXPECT_EQ(names, (std::vector<std::string>{"ask:state loading", "ask:state streaming", "ask:chunk", "ask:chunk",
                                             "ask:done", "ask:state idle"}))
      << seen.dump();
  const Json done = seen["events"][4][1];
  EXPECT_EQ(done["full"], "Hello from the service");
  EXPECT_EQ(done["provider"], "compatible");
  EXPECT_EQ(done["model"], "model-a");
  EXPECT_EQ(done["usage"]["input"], 11);
  EXPECT_EQ(done["usage"]["output"], 4);
  const Json rows = seen["rows"];
  ASSERT_EQ(rows.size(), 2u) << rows.dump();
  EXPECT_EQ(rows[0]["role"], "user");
  EXPECT_EQ(rows[0]["content"], "Hello from the page");
  EXPECT_EQ(rows[1]["role"], "assistant");
  EXPECT_EQ(rows[1]["content"], "Hello from the service");
  EXPECT_EQ(rows[1]["tokens_in"], 11);

  auto asked = service.requests_to("POST", "/v1/assist/written");
  ASSERT_GE(asked.size(), 1u);
  EXPECT_EQ(asked[0].header("authorization"), std::string("Bearer ") + testing::HostedService::kToken);
  EXPECT_NE(asked[0].body.find("Hello from the page"), std::string::npos);
}

// Set for the child run of the quit test.
constexpr const char* kQuitChildEnv = "NELVO_E2E_ASK_QUIT_CHILD";

// The program as the quit test's child runs it: a question answered by a
// configured provider whose title request never finishes, then a quit.
TEST(AskE2E, QuitDuringATitleChildRun) {
  if (!std::getenv(kQuitChildEnv)) GTEST_SKIP() << "runs only as the child of AskE2E.AQuitDuringATitleRequestEndsAtOnce";
  testing::HostedService service;
  ASSERT_TRUE(testing::store_signed_in_session(service));
  testing::LoopbackServer llm;
  llm.route("POST", "/v1/chat/completions", [](const testing::RecordedRequest& r) {
    if (r.body.find("Name this conversation") == std::string::npos) {
      return testing::Reply::sse(testing::chat_stream({"An answer"}));
    }
    std::string body = testing::chat_stream({"A title"});
    testing::Reply held = testing::Reply::sse(body.substr(0, body.find("\n\n") + 2));
    held.stall = true;
    return held;
  });
  int code = run_program([&](shell::gtk::GtkShell& shell, const base::Result<void>& setup) {
    ASSERT_TRUE(setup) << setup.error();
    EXPECT_EQ(script(shell, next_event_after("app:state", "window.__ORLENDO__.invoke('platform_resume', {})")),
              (Json{{"gate", "main"}}));
    // Without a server address the configured provider answers, and names the session.
    platform::replace_session(testing::hosted_session(testing::HostedService::kToken));
    {
      state::AppState& s = lib::managed_state().get();
      std::lock_guard lock(s.config->mutex);
      s.config->record.providers.order = {"compatible"};
      s.config->record.providers.models["compatible"] = "m1";
      // The account's own connection leads to the hosted service.
      s.config->record.compat.active_profile_id.clear();
      s.config->record.compat.base_url = llm.base_url() + "/v1";
      s.config->record.compat.api_mode = "chat";
    }
    Json done = script(shell,
                       "const api = window.__ORLENDO__; let heard; const seen = new Promise((r) => { heard = r; });"
                       " for (const name of ['ask:done', 'ask:error']) await api.listen(name, (p) => heard([name, p]));"
                       " const sent = await api.invoke('ask_send', {text: 'Hello', withScreen: false, attachments: []});"
                       " return [sent, await seen];");
    EXPECT_EQ(done[1][1]["full"], "An answer") << done.dump();
    // The answer, then the title.
    ASSERT_TRUE(llm.wait_requests(2, kWait));
    std::cerr << "phase: quitting" << std::endl;
  });
  EXPECT_EQ(code, 0);
  // The title's reply may come now: none of it can reach the shell that is gone.
  llm.release();
  EXPECT_TRUE(lib::managed_state().get().ask_runtime->wait_idle(kWait));
}

TEST(AskE2E, AQuitDuringATitleRequestEndsAtOnce) {
  testing::TempDir root;
  auto env = isolated_env(root.path());
  env[kQuitChildEnv] = "1";
  testing::Child child({fs::read_symlink("/proc/self/exe").string(), "--gtest_filter=AskE2E.QuitDuringATitleChildRun"},
                       env);
  ASSERT_TRUE(child.wait_stderr_contains("phase: quitting", 60s)) << child.stderr_text();
  auto code = child.wait(3s);
  ASSERT_TRUE(code) << "still running 3 s after the quit\n" << child.stderr_text();
  EXPECT_EQ(*code, 0) << child.stdout_text() << child.stderr_text();
  EXPECT_EQ(child.stderr_text().find("Sanitizer"), std::string::npos) << child.stderr_text();
}

}  // namespace
}  // namespace nelvo
