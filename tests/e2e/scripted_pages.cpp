#include "scripted_pages.hpp"

#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>

#include "lib/context.hpp"
#include "program.hpp"
#include "x_client.hpp"

namespace nelvo::testing {
namespace fs = std::filesystem;

namespace {
const bool kNoAccessibilityBus = setenv("NO_AT_BRIDGE", "1", 1) == 0;

void write(const fs::path& path, const std::string& text, fs::perms perms = fs::perms::owner_read | fs::perms::owner_write) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
  fs::permissions(path, perms);
}
}  // namespace

shell::Json page_config(const std::string& appearance, const std::string& accent) {
  return {{"app", {{"appearance", appearance}, {"accent", accent}, {"onboarding_done", true}}},
          {"compat", {{"active_profile_id", "p"}}},
          {"providers", {{"models", {{"compatible", "m"}}}}},
          {"window", {{"opacity", 1.0}, {"backgroundless", false}}},
          {"hotkeys", shell::Json::object()}};
}

void ScriptedPages::SetUp() {
  (void)kNoAccessibilityBus;
  dir = std::make_unique<TempDir>();
  // A URL handler stub for the system opener: it logs each address it is given.
  fs::path root = dir->path();
  write(root / "bin/url-stub", "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + (root / "opened.log").string() + "'\n",
        fs::perms::owner_all);
  write(root / "share/applications/nelvo-url-stub.desktop",
        "[Desktop Entry]\nType=Application\nName=URL stub\nExec=" + (root / "bin/url-stub").string() +
            " %u\nNoDisplay=true\nMimeType=x-scheme-handler/http;x-scheme-handler/https;x-scheme-handler/mailto;"
            "x-scheme-handler/tel;\n");
  std::string defaults = "[Default Applications]\n";
  for (const char* scheme : {"http", "https", "mailto", "tel"}) {
    defaults += std::string("x-scheme-handler/") + scheme + "=nelvo-url-stub.desktop\n";
  }
  write(root / "config/mimeapps.list", defaults);
  env_.push_back(std::make_unique<ScopedEnv>("XDG_DATA_HOME", (root / "share").string()));
  env_.push_back(std::make_unique<ScopedEnv>("XDG_CONFIG_HOME", (root / "config").string()));
  // The stub's folder first; the system's after it, where GTK's dialogs find their icons and types.
  const char* system_dirs = std::getenv("XDG_DATA_DIRS");
  env_.push_back(std::make_unique<ScopedEnv>(
      "XDG_DATA_DIRS", (root / "share").string() + ":" + (system_dirs && *system_dirs ? system_dirs : "/usr/local/share:/usr/share")));
  before_shell();

  auto built = shell::gtk::GtkShell::create({});
  ASSERT_TRUE(built) << built.error();
  shell = std::move(*built);
  shell->set_context(std::make_shared<shell::Context>(lib::context::build_context(lib::context::embedded_assets())));
  auto [tx, rx] = base::channel<shell::InvokeRequest>(1024);
  calls_tx_ = std::make_unique<base::Sender<shell::InvokeRequest>>(std::move(tx));
  calls_rx_ = std::make_unique<base::Receiver<shell::InvokeRequest>>(std::move(rx));

  // What a page needs to draw before a test says more.
  answer("config_get", page_config());
  answer("permissions_status", Json{{"screen", true}, {"authenticated", true}, {"mic", "authorized"}});
  answer("surface_material", "none");
  answer("connection_list", Json::array({{{"id", "p"}, {"api_mode", "chat"}, {"model", "m"}, {"models", {"m"}}}}));
  answer("desktop_privacy_status", Json{{"capture_supported", false}, {"capture_verified", false},
                                        {"capture_active", false}, {"capture_checked_windows", 0},
                                        {"capture_failed_windows", 0}, {"click_through", false}});
  answer("session_list", Json::array());
  answer("ask_runs", Json::array());
  answer("listen_status", Json{{"state", "idle"}});
  answer("capture_status", Json{{"running", false}, {"frame", 0}, {"target", nullptr}});
  answer("platform_request", Json(nullptr));
  answer("alert_current", Json(nullptr));
  for (const char* c : {"window_set_bar_expanded", "window_set_chat_open", "window_adjust_height", "alert_dismiss",
                        "presets_palette_height", "written_region_cancel", "capture_pick_cancel"}) {
    answer(c, Json(nullptr));
  }

  shell->set_invoke_handler([this](shell::InvokeRequest req, shell::Reply reply) {
    Later fn;
    {
      std::lock_guard lock(m_);
      calls_.push_back(req);
      auto it = answers_.find(req.command);
      if (it != answers_.end()) fn = it->second;
    }
    if (fn) {
      fn(req, std::move(reply));
    } else {
      reply(base::err("Command " + req.command + " not found"));
    }
    (void)calls_tx_->try_send(std::move(req));
  });
}

void ScriptedPages::TearDown() {
  shell.reset();
  env_.clear();
}

void ScriptedPages::answer(const std::string& command, Json value) {
  answer(command, Answer([value](const shell::InvokeRequest&) -> base::Result<Json> { return value; }));
}

void ScriptedPages::answer(const std::string& command, Answer fn) {
  answer_later(command, [fn = std::move(fn)](const shell::InvokeRequest& req, shell::Reply reply) { reply(fn(req)); });
}

void ScriptedPages::answer_later(const std::string& command, Later fn) {
  std::lock_guard lock(m_);
  answers_[command] = std::move(fn);
}

void ScriptedPages::run(const std::vector<PageWindow>& windows, const std::function<void()>& drive) {
  // The test drives its windows once they are built, or once the run ends without them.
  std::promise<void> built;
  std::once_flag once;
  auto release = [&] { std::call_once(once, [&] { built.set_value(); }); };
  shell->set_setup([this, windows, &release]() -> base::Result<void> {
    int x = 0;
    for (const auto& w : windows) {
      shell::WindowSpec spec;
      spec.label = w.label;
      spec.title = w.label;
      spec.url = w.url.empty() ? "index.html?view=" + w.label : w.url;
      spec.width = w.width;
      spec.height = w.height;
      spec.x = x;
      spec.y = 0;
      spec.decorations = false;
      spec.transparent = true;
      spec.compositor = w.label == "bar";  // as the program builds its workspace
      spec.visible = !w.waits;
      spec.page_waits = w.waits;
      x += w.width + 10;
      if (auto made = shell->create_window(spec); !made) {
        release();
        return base::err(made.error());
      }
    }
    release();
    return {};
  });
  std::thread driver([this, drive, ready = built.get_future()] {
    ready.wait();
    drive();
    shell->exit(0);
  });
  int code = shell->run(nullptr);
  release();
  driver.join();
  EXPECT_EQ(code, 0);
}

ScriptedPages::Json ScriptedPages::script(const std::string& label, const std::string& body) {
  return page_script(*shell, label, body);
}

bool ScriptedPages::wait_for(const std::string& label, const std::string& expression) {
  return page_wait(*shell, label, expression);
}

std::optional<shell::InvokeRequest> ScriptedPages::next_call(const std::string& command,
                                                             std::chrono::milliseconds timeout) {
  return next_call([&](const shell::InvokeRequest& r) { return r.command == command; }, timeout);
}

std::optional<shell::InvokeRequest> ScriptedPages::next_call(
    const std::function<bool(const shell::InvokeRequest&)>& wanted, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    auto req = calls_rx_->recv_for(std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now()));
    if (!req) return std::nullopt;
    if (wanted(*req)) return req;
  }
  return std::nullopt;
}

std::vector<shell::InvokeRequest> ScriptedPages::calls_of(const std::string& command) {
  std::lock_guard lock(m_);
  std::vector<shell::InvokeRequest> out;
  for (const auto& c : calls_) {
    if (c.command == command) out.push_back(c);
  }
  return out;
}

void ScriptedPages::emit_to(const std::string& label, const std::string& event, const Json& payload) {
  auto r = label.empty() ? shell->emit(event, payload) : shell->emit_to(label, event, payload);
  EXPECT_TRUE(r) << r.error();
}

std::pair<int, int> ScriptedPages::centre_of(const std::string& label, const std::string& selector) {
  return page_centre(*shell, label, selector);
}

void ScriptedPages::click_on(const std::string& label, const std::string& selector) { page_click(*shell, label, selector); }

std::vector<std::string> ScriptedPages::opened_urls(size_t at_least) {
  // The stub runs as its own process; give it time to write.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::vector<std::string> out;
  while (true) {
    out = logged_urls();
    if (out.size() >= at_least || std::chrono::steady_clock::now() > deadline) return out;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

std::vector<std::string> ScriptedPages::logged_urls() {
  std::ifstream in(fs::path(dir->path()) / "opened.log");
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

}  // namespace nelvo::testing
