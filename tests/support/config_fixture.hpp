#pragma once
// The configuration commands in-process: the app fixture with a live record,
// its publisher, an account folder, and recording fakes of the shortcut
// registrar, desktop privacy, screen capture and the window pool, each able
// to fail on demand.
#include <chrono>
#include <fstream>
#include <future>
#include <sstream>

#include "commands/config.hpp"
#include "commands/presets.hpp"
#include "config/publish.hpp"
#include "support/app_fixture.hpp"
#include "support/fake_registrar.hpp"

namespace nelvo::testing {

class FakePrivacy : public privacy::DesktopPrivacy {
 public:
  using Report = privacy::CapturePolicyReport;
  Report apply_capture_policy(bool enabled) override {
    std::lock_guard lock(m);
    calls.push_back(std::string("policy ") + (enabled ? "on" : "off"));
    protection = enabled;
    return policy;
  }
  Report check_capture_protection() override {
    std::lock_guard lock(m);
    return policy;
  }
  base::Result<bool> read_click_through() override { return click_through; }
  base::Result<bool> set_click_through(bool on) override {
    std::lock_guard lock(m);
    calls.push_back(std::string("click_through ") + (on ? "on" : "off"));
    if (!fail_click_through.empty()) return base::err(fail_click_through);
    click_through = on;
    return on;
  }
  base::Result<privacy::PrivacyStatus> status() override {
    privacy::PrivacyStatus s;
    s.capture_requested = protection.value_or(false);
    s.click_through = click_through;
    return s;
  }

  std::mutex m;
  std::vector<std::string> calls;
  std::optional<bool> protection;
  bool click_through = false;
  Report policy{2, 0, 0, false, false, Report::Outcome::Verified, ""};
  std::string fail_click_through;
};

class FakeCapture : public capture_control::CaptureControl {
 public:
  using Source = capture_control::RestartRecord;
  using Kind = capture::windows::SourceKind;
  std::optional<Source> running_record() override { return running; }
  base::Result<Source> primary_display() override {
    if (!fail_source.empty()) return base::err(fail_source);
    return Source{Kind::Display, 0, std::nullopt, std::nullopt, 1920, 1080};
  }
  base::Result<Source> resolve_pick(const std::string& pick) override {
    if (!fail_source.empty()) return base::err(fail_source);
    return Source{Kind::Window, 99, commands::config::CaptureTarget{"window", "Editor"}, pick, 800, 600};
  }
  void stop_capture() override { calls.push_back("stop"); }
  void start_capture(const Source& s) override {
    calls.push_back(std::string("start ") + (s.kind == Kind::Display ? "display:" : "window:") +
                    std::to_string(s.handle));
    started.push_back(s);
  }

  std::optional<Source> running;
  std::string fail_source;
  std::vector<std::string> calls;
  std::vector<Source> started;
};

class FakePool : public commands::presets::WindowPool {
 public:
  using Rect = commands::presets::LogicalRect;
  explicit FakePool(shell::Shell& shell) : shell_(shell) {}
  std::mutex& mutex() override { return m_; }
  std::shared_ptr<shell::Window> bar() override { return bar_window; }
  std::shared_ptr<shell::Window> palette() override { return palette_window; }
  base::Result<std::shared_ptr<shell::Window>> build_palette() override {
    ++builds;
    if (!fail_build.empty()) return base::err(fail_build);
    shell::WindowSpec spec;
    spec.label = "palette";
    spec.width = 300;
    spec.height = 228;
    spec.visible = false;
    auto w = shell_.create_window(spec);
    if (w) palette_window = *w;
    return w;
  }
  Rect bar_rect() override { return bar_at; }
  bool chat_open() override { return chat; }
  Rect bar_work_area() override { return work; }
  base::Result<double> cursor_x() override {
    if (!cursor) return base::err("no cursor");
    return *cursor;
  }
  void set_logical_rect(shell::Window&, const Rect& rect) override { rects.push_back(rect); }
  void recenter_bar() override { ++recenters; }

  std::shared_ptr<shell::Window> bar_window, palette_window;
  Rect bar_at{800, 500, 172, 64};
  Rect work{0, 0, 1920, 1080};
  bool chat = false;
  std::optional<double> cursor;
  std::string fail_build;
  int builds = 0;
  int recenters = 0;
  std::vector<Rect> rects;

 private:
  shell::Shell& shell_;
  std::mutex m_;
};

struct ConfigFixture {
  AppFixture app;
  TempDir dir;
  ScopedEnv env{"ORLENDO_DATA_DIR", dir.path()};
  state::AppState& s = app.manage();
  std::shared_ptr<FakeRegistrar> registrar = std::make_shared<FakeRegistrar>();
  std::shared_ptr<FakePrivacy> privacy = std::make_shared<FakePrivacy>();
  std::shared_ptr<FakeCapture> capture = std::make_shared<FakeCapture>();
  std::shared_ptr<FakePool> pool = std::make_shared<FakePool>(app.shell);

  ConfigFixture() {
    s.account_dir = dir.path();
    s.config_publisher = std::make_shared<config::Publisher>(app.shell);
    s.hotkey_registrar = registrar;
    s.desktop_privacy = privacy;
    s.capture_control = capture;
    s.window_pool = pool;
  }

  // Registers the live table as setup would.
  void register_live_hotkeys() {
    auto list = hotkey::register_from_config(*registrar, live().hotkeys);
    if (!list) throw std::runtime_error(list.error());
    s.registered_hotkeys.write([&](auto& registered) { registered = std::move(*list); });
    registrar->clear_calls();
  }

  base::Result<nlohmann::json> set(const std::string& key, nlohmann::json value) {
    return app.invoke("config_set", {{"key", key}, {"value", std::move(value)}});
  }

  // Runs a command whose body waits on the main thread, serving the main queue meanwhile.
  base::Result<nlohmann::json> invoke_serving_main(const std::string& command) {
    auto reply = std::async(std::launch::async, [&] { return app.invoke(command); });
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (reply.wait_for(std::chrono::milliseconds(2)) != std::future_status::ready) {
      app.shell.drain();
      if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error(command + " did not reply");
    }
    app.shell.drain();
    return reply.get();
  }

  config::Config live() {
    std::lock_guard lock(s.config->mutex);
    return s.config->record;
  }
  void set_live(config::Config c) {
    std::lock_guard lock(s.config->mutex);
    s.config->record = std::move(c);
  }

  // config.toml as saved, or "" when none was written.
  std::string file() {
    std::ifstream in(dir / "config.toml");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  // Saves fail while set: the account folder is replaced by a path below a file.
  void break_saves(bool broken = true) {
    if (broken) {
      std::ofstream(dir / "blocker") << "x";
      s.account_dir = dir / "blocker" / "account";
    } else {
      s.account_dir = dir.path();
    }
  }

  size_t changed_events() { return app.shell.events_named("config:changed").size(); }
};

}  // namespace nelvo::testing
