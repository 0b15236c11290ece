// The road a new user takes, on the real program under Xvfb with the account
// service it carries as the built-in address: the sign-in window's
// registration, the restart by exec into the new account and its resume, the
// bar, a screenshot question answered by the service's upstream (a Chat
// Completions stub on 127.0.0.1) and stored with its session; started again,
// it resumes by itself. Then the same road with nothing configured: the bar
// says there is no model and opens 模型与语音, where the user gives the
// service a key, or pulls a model into a local Ollama (a stub on 127.0.0.1
// speaking its protocol), and asks. Nothing is rewritten between the pages
// and the program.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <iostream>
#include <mutex>

#include "base/fs.hpp"
#include "net/http.hpp"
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
using testing::expect_screen;
using namespace std::chrono_literals;
const bool kNoAccessibilityBus = setenv("NO_AT_BRIDGE", "1", 1) == 0;

constexpr const char* kChildEnv = "NELVO_E2E_SERVICE_ROAD";
constexpr const char* kSignInTitle = "Orlendo — 登录";
constexpr const char* kSettingsTitle = "Orlendo — 设置";
constexpr const char* kBarTitle = "Orlendo — 工作区";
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

namespace nelvo {
namespace {

constexpr const char* kSectionEnv = "NELVO_E2E_SECTION_ROAD";
constexpr const char* kUpstreamEnv = "NELVO_E2E_UPSTREAM";
constexpr const char* kStubKey = "sk-stub-road-7f3a9c21";

// Sets a select as a user's choice would, through the page's own change event.
void choose(shell::gtk::GtkShell& shell, const std::string& label, const std::string& selector, const std::string& value) {
  page_script(shell, label,
              "const s = document.querySelector(" + Json(selector).dump() +
                  "); Object.getOwnPropertyDescriptor(HTMLSelectElement.prototype, 'value').set.call(s, " +
                  Json(value).dump() + "); s.dispatchEvent(new Event('change', {bubbles: true})); return 1");
}

std::string page_text(shell::gtk::GtkShell& shell, const std::string& label) {
  auto t = page_script(shell, label, "return document.body.innerText");
  return t.is_string() ? t.get<std::string>() : std::string();
}

// The bar with no model: its one line, whose button opens the section.
void open_the_section_from_the_bar(shell::gtk::GtkShell& shell) {
  ASSERT_TRUE(page_wait(shell, "bar", "document.querySelector('.ob-no-model')")) << page_text(shell, "bar");
  std::cout << "phase: no model " << Json(page_text(shell, "bar")).dump() << std::endl;
  expect_screen(shell, "bar", "bar-no-model");
  page_click(shell, "bar", ".ob-no-model button", kBarTitle);
  ASSERT_TRUE(page_wait(shell, "prefs",
                        "document.querySelector('[aria-current=page]')?.textContent === '模型与语音' &&"
                        " document.body.textContent.includes('现在由谁回答')"))
      << page_text(shell, "prefs");
  std::cout << "phase: section open" << std::endl;
}

// The bar's chooser, once the service offers `model`.
bool bar_lists(shell::gtk::GtkShell& shell, const std::string& model) {
  return page_wait(shell, "bar",
                   "[...(document.querySelector('select[aria-label=截图回答模型]')?.options ?? [])]"
                   ".some((o) => o.text === " + Json(model).dump() + ")");
}

void give_a_key(shell::gtk::GtkShell& shell, const std::string& upstream) {
  choose(shell, "prefs", "select[aria-label=模型服务商]", "compatible");
  testing::type_into(shell, "prefs", "input[name=base-url]", upstream + "/v1", kSettingsTitle);
  testing::type_into(shell, "prefs", "input[name=provider-key]", kStubKey, kSettingsTitle);
  if (::testing::Test::HasFatalFailure()) return;
  page_click(shell, "prefs", ".service-form button[type=submit]", kSettingsTitle);
  ASSERT_TRUE(page_wait(shell, "prefs", "document.body.textContent.includes('测试通过，已保存。')")) << page_text(shell, "prefs");
  // The stub's model reads screenshots by the user's own mark.
  page_click(shell, "prefs", "li[data-model='stub-model'] button", kSettingsTitle);
  ASSERT_TRUE(page_wait(shell, "prefs", "document.body.textContent.includes('读截图 · 我标记的')")) << page_text(shell, "prefs");
  std::cout << "phase: key kept " << Json(page_text(shell, "prefs")).dump() << std::endl;
  page_script(shell, "prefs", "document.querySelector('.prefs-content').scrollTop = 0; return 1");
  expect_screen(shell, "prefs", "prefs-service-key");
}

TEST(ServiceRoadE2E, SectionChildRun) {
  if (!std::getenv(kSectionEnv)) GTEST_SKIP() << "runs only as the child of ServiceRoadE2E.NothingConfiguredThenAKeyInTheSection";
  int start = testing::count_start();
  std::cout << "phase: start " << start << std::endl;
  int code = testing::run_program([&](shell::gtk::GtkShell& shell, const base::Result<void>& setup) {
    ASSERT_TRUE(setup) << setup.error();
    if (start == 1) return register_on_the_sign_in_page(shell);
    ASSERT_TRUE(testing::account_ready(shell, "bar")) << "the resume opens the workspace";
    ASSERT_TRUE(page_wait(shell, "bar", "document.visibilityState === 'visible'"));
    if (start == 2) {
      open_the_section_from_the_bar(shell);
      if (::testing::Test::HasFatalFailure()) return;
      give_a_key(shell, std::getenv(kUpstreamEnv));
      if (::testing::Test::HasFatalFailure()) return;
      ASSERT_TRUE(bar_lists(shell, "stub-model")) << page_text(shell, "bar");
      EXPECT_FALSE(page_script(shell, "bar", "return !!document.querySelector('.ob-no-model')") == true);
      std::cout << "phase: bar lists the model" << std::endl;
      return ask_a_screenshot_question(shell);
    }
    // Started again: the key is still there, still masked.
    testing::script(shell, "return await window.__ORLENDO__.invoke('window_show_settings', {section: 'service'})");
    ASSERT_TRUE(page_wait(shell, "prefs", "document.body.textContent.includes('密钥 ••••9c21')")) << page_text(shell, "prefs");
    std::cout << "phase: after restart " << Json(page_text(shell, "prefs")).dump() << std::endl;
  });
  EXPECT_EQ(code, 0);
}

// A Chat Completions endpoint that wants the stub's key.
void serve_compatible(testing::LoopbackServer& upstream, Json& asked) {
  upstream.route("GET", "/v1/models", [](const testing::RecordedRequest& r) {
    if (r.header("authorization") != std::string("Bearer ") + kStubKey) {
      return testing::Reply::json(401, R"({"error":{"message":"Incorrect API key provided"}})");
    }
    return testing::Reply::json(200, R"({"object":"list","data":[{"id":"stub-model","object":"model"}]})");
  });
  upstream.route("POST", "/v1/chat/completions", [&](const testing::RecordedRequest& r) {
    asked = Json::parse(r.body, nullptr, false);
    return testing::Reply::sse(
        "data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"A terminal \"}}]}\n\n"
        "data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"and a bar.\"},\"finish_reason\":\"stop\"}]}\n\n"
        "data: [DONE]\n\n");
  });
}

// The answer the child printed, as the first road reads it.
Json asked_rows(const std::string& out) {
  auto at = out.find("phase: asked ");
  if (at == std::string::npos) return Json();
  Json seen = Json::parse(out.substr(at + 13, out.find('\n', at) - at - 13), nullptr, false);
  return seen.is_object() ? seen["rows"] : Json();
}

// Nothing may answer on Ollama's own port here, or "nothing configured" would not be nothing.
bool ollama_port_free() {
  auto client = net::http::Client::create({.connect_timeout = std::chrono::seconds(2),
                                           .overall_timeout = std::chrono::seconds(3),
                                           .default_headers = {},
                                           .follow_redirects = false,
                                           .read_idle_timeout = std::nullopt});
  net::http::Request r;
  r.url = "http://127.0.0.1:11434/api/tags";
  return client && !(*client)->send(r);
}

TEST(ServiceRoadE2E, NothingConfiguredThenAKeyInTheSection) {
  ASSERT_TRUE(ollama_port_free()) << "something answers on 127.0.0.1:11434";
  testing::LoopbackServer upstream;
  Json asked;
  serve_compatible(upstream, asked);
  testing::TempDir root;
  auto env = testing::isolated_env(root.path());
  env[kSectionEnv] = "1";
  env[kUpstreamEnv] = upstream.base_url();
  std::string out, err;
  auto run_child = [&] {
    testing::Child child({fs::read_symlink("/proc/self/exe").string(), "--gtest_filter=ServiceRoadE2E.SectionChildRun"}, env);
    auto code = child.wait(150s);
    out += child.stdout_text();
    err += child.stderr_text();
    return code;
  };
  auto first = run_child();  // registers, restarts by exec, gives the key and asks
  ASSERT_TRUE(first) << out << err;
  EXPECT_EQ(*first, 0) << out << err;
  EXPECT_NE(out.find("phase: no model"), std::string::npos) << out << err;
  EXPECT_NE(out.find("服务还没有可用的回答模型。"), std::string::npos) << out;
  EXPECT_NE(out.find("phase: section open"), std::string::npos) << out << err;
  EXPECT_NE(out.find("phase: bar lists the model"), std::string::npos) << out << err;
  Json rows = asked_rows(out);
  ASSERT_TRUE(rows.is_array() && rows.size() == 2) << out << err;
  EXPECT_EQ(rows[1]["content"], "A terminal and a bar.");
  ASSERT_TRUE(asked.is_object());
  EXPECT_EQ(asked["model"], "stub-model");
  EXPECT_NE(asked.dump().find("data:image/jpeg;base64,"), std::string::npos);

  auto again = run_child();
  ASSERT_TRUE(again) << out << err;
  EXPECT_EQ(*again, 0) << out << err;
  EXPECT_NE(out.find("phase: after restart"), std::string::npos) << out << err;
  // The key never shows whole: not on a page, not in the log.
  auto key_kept = out.find("phase: key kept");
  ASSERT_NE(key_kept, std::string::npos);
  EXPECT_NE(out.find("••••9c21", key_kept), std::string::npos);
  EXPECT_EQ(out.find(kStubKey), std::string::npos) << out;
  EXPECT_EQ(err.find(kStubKey), std::string::npos);
}

constexpr const char* kOllamaEnv = "NELVO_E2E_OLLAMA_ROAD";

void pull_from_the_section(shell::gtk::GtkShell& shell, const std::string& ollama) {
  testing::type_into(shell, "prefs", "input[name=ollama-url]", ollama, kSettingsTitle);
  if (::testing::Test::HasFatalFailure()) return;
  page_click(shell, "prefs", "form.service-inline button[type=submit]", kSettingsTitle);
  ASSERT_TRUE(page_wait(shell, "prefs", "document.body.textContent.includes('已找到 Ollama')")) << page_text(shell, "prefs");
  page_click(shell, "prefs", ".service-suggested button", kSettingsTitle);
  // The stub holds the pull part way, until the picture is taken.
  ASSERT_TRUE(page_wait(shell, "prefs", "Number(document.querySelector('[role=progressbar]')?.getAttribute('aria-valuenow')) >= 40"))
      << page_text(shell, "prefs");
  std::cout << "phase: pulling " << Json(page_text(shell, "prefs")).dump() << std::endl;
  page_script(shell, "prefs", "document.querySelector('section[aria-label=\"本机 Ollama\"]').scrollIntoView({block: 'start'}); return 1");
  expect_screen(shell, "prefs", "prefs-service-pull");
  auto client = net::http::Client::create({});
  net::http::Request go;
  go.method = "POST";
  go.url = ollama + "/test/go-on";
  ASSERT_TRUE(client && (*client)->send(go));
  ASSERT_TRUE(page_wait(shell, "prefs", "document.body.textContent.includes('qwen2.5vl:3b 已下载')")) << page_text(shell, "prefs");
  std::cout << "phase: pulled" << std::endl;
}

TEST(ServiceRoadE2E, OllamaChildRun) {
  if (!std::getenv(kOllamaEnv)) GTEST_SKIP() << "runs only as the child of ServiceRoadE2E.PullAModelIntoALocalOllamaAndAsk";
  int start = testing::count_start();
  std::cout << "phase: start " << start << std::endl;
  int code = testing::run_program([&](shell::gtk::GtkShell& shell, const base::Result<void>& setup) {
    ASSERT_TRUE(setup) << setup.error();
    if (start == 1) return register_on_the_sign_in_page(shell);
    ASSERT_TRUE(testing::account_ready(shell, "bar")) << "the resume opens the workspace";
    ASSERT_TRUE(page_wait(shell, "bar", "document.visibilityState === 'visible'"));
    open_the_section_from_the_bar(shell);
    if (::testing::Test::HasFatalFailure()) return;
    pull_from_the_section(shell, std::getenv(kUpstreamEnv));
    if (::testing::Test::HasFatalFailure()) return;
    ASSERT_TRUE(bar_lists(shell, "qwen2.5vl:3b")) << page_text(shell, "bar");
    ask_a_screenshot_question(shell);
  });
  EXPECT_EQ(code, 0);
}

// A local Ollama: nothing installed until a pull, which it reports layer by layer.
struct OllamaStub {
  testing::LoopbackServer server;
  std::mutex m;
  std::condition_variable cv;
  bool go_on = false, pulled = false;
  Json asked;
  OllamaStub() {
    server.route("GET", "/api/tags", [this](const testing::RecordedRequest&) {
      std::lock_guard lock(m);
      Json models = Json::array();
      if (pulled) models.push_back({{"name", "qwen2.5vl:3b"}, {"model", "qwen2.5vl:3b"}, {"size", 3'200'000'000u}, {"digest", "d1"}});
      return testing::Reply::json(200, Json{{"models", models}}.dump());
    });
    server.route("POST", "/api/show", testing::Reply::json(200, R"({"capabilities":["completion","vision"]})"));
    server.route("POST", "/test/go-on", [this](const testing::RecordedRequest&) {
      {
        std::lock_guard lock(m);
        go_on = true;
      }
      cv.notify_all();
      return testing::Reply::json(200, "{}");
    });
    server.route("POST", "/api/pull", [this](const testing::RecordedRequest&) {
      testing::Reply r;
      r.content_type = "application/x-ndjson";
      for (const char* line : {R"({"status":"pulling manifest"})",
                               R"({"status":"pulling 6a9f","digest":"sha256:6a9f","total":3000000000})",
                               R"({"status":"pulling 6a9f","digest":"sha256:6a9f","total":3000000000,"completed":1400000000})",
                               R"({"status":"pulling 9b3c","digest":"sha256:9b3c","total":200000000,"completed":200000000})",
                               R"({"status":"pulling 6a9f","digest":"sha256:6a9f","total":3000000000,"completed":3000000000})",
                               R"({"status":"verifying sha256 digest"})", R"({"status":"writing manifest"})",
                               R"({"status":"success"})"}) {
        r.chunks.push_back(std::string(line) + "\n");
      }
      r.before_chunk = [this](size_t i) {
        if (i == 4) {
          std::unique_lock lock(m);
          cv.wait(lock, [&] { return go_on; });
        }
        if (i == 7) {
          std::lock_guard lock(m);
          pulled = true;
        }
      };
      return r;
    });
    server.route("POST", "/api/chat", [this](const testing::RecordedRequest& r) {
      {
        std::lock_guard lock(m);
        asked = Json::parse(r.body, nullptr, false);
      }
      testing::Reply reply;
      reply.content_type = "application/x-ndjson";
      reply.chunks = {R"({"model":"qwen2.5vl:3b","message":{"role":"assistant","content":"A terminal "},"done":false})" "\n",
                      R"({"model":"qwen2.5vl:3b","message":{"role":"assistant","content":"and a bar."},"done":true,"done_reason":"stop"})" "\n"};
      return reply;
    });
  }
  ~OllamaStub() {
    {
      std::lock_guard lock(m);
      go_on = true;
    }
    cv.notify_all();
  }
};

TEST(ServiceRoadE2E, PullAModelIntoALocalOllamaAndAsk) {
  ASSERT_TRUE(ollama_port_free()) << "something answers on 127.0.0.1:11434";
  OllamaStub ollama;
  testing::TempDir root;
  auto env = testing::isolated_env(root.path());
  env[kOllamaEnv] = "1";
  env[kUpstreamEnv] = ollama.server.base_url();
  testing::Child child({fs::read_symlink("/proc/self/exe").string(), "--gtest_filter=ServiceRoadE2E.OllamaChildRun"}, env);
  auto code = child.wait(150s);
  std::string out = child.stdout_text(), err = child.stderr_text();
  ASSERT_TRUE(code) << out << err;
  EXPECT_EQ(*code, 0) << out << err;
  auto pulling = out.find("phase: pulling ");
  ASSERT_NE(pulling, std::string::npos) << out << err;
  EXPECT_NE(out.find("正在下载 qwen2.5vl:3b：1.6 GB / 3.2 GB（50%）", pulling), std::string::npos) << out;
  EXPECT_NE(out.find("phase: pulled"), std::string::npos) << out << err;
  Json rows = asked_rows(out);
  ASSERT_TRUE(rows.is_array() && rows.size() == 2) << out << err;
  EXPECT_EQ(rows[1]["content"], "A terminal and a bar.");
  std::lock_guard lock(ollama.m);
  ASSERT_TRUE(ollama.asked.is_object()) << out;
  EXPECT_EQ(ollama.asked["model"], "qwen2.5vl:3b");
  EXPECT_NE(ollama.asked.dump().find("\"images\""), std::string::npos);
}

}  // namespace
}  // namespace nelvo
