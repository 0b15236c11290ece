#pragma once
// The window subsystem in-process on the headless shell: the shared state
// with its configuration, desktop privacy over a scripted capture policy,
// one monitor whose work area leaves a 40-unit dock at the bottom, and the
// start-up windows with their pool.
#include <chrono>
#include <stdexcept>

#include "config/publish.hpp"
#include "platform/session.hpp"
#include "privacy.hpp"
#include "support/app_fixture.hpp"
#include "support/fake_capture_policy.hpp"
#include "windows/build.hpp"
#include "windows/pool.hpp"

namespace nelvo::testing {

inline shell::Monitor monitor(std::string name, shell::Rect geometry, shell::Rect work, bool primary, double scale = 1) {
  return shell::Monitor{std::move(name), geometry, work, scale, primary};
}

struct WindowsFixture {
  AppFixture app;
  TempDir dir;
  ScopedEnv env{"ORLENDO_DATA_DIR", dir.path()};
  FakeCapturePolicy policy;
  std::shared_ptr<privacy::Privacy> privacy = std::make_shared<privacy::Privacy>(app.shell, policy, app.managed.shell_work());
  state::AppState& s = app.manage();
  windows::Pool* pool = nullptr;

  WindowsFixture() {
    s.account_dir = dir.path();
    s.config_publisher = std::make_shared<config::Publisher>(app.shell);
    s.desktop_privacy = privacy;
    app.shell.set_monitors({monitor("screen", {0, 0, 1920, 1080}, {0, 0, 1920, 1040}, true)});
  }
  ~WindowsFixture() {
    if (pool) pool->wait_idle();
    platform::replace_session({});
  }

  // The start-up windows and their pool, as setup builds them.
  void start_windows(const std::string& accent = "") {
    auto built = windows::create_startup_windows(app.shell, s.window_host, accent);
    if (!built) throw std::runtime_error(built.error());
    pool = built->get();
    s.window_pool = *built;
    app.shell.clear_calls();
  }

  std::shared_ptr<shell::headless::HeadlessWindow> window(const std::string& label) {
    return std::dynamic_pointer_cast<shell::headless::HeadlessWindow>(app.shell.window(label));
  }
  std::shared_ptr<shell::headless::HeadlessWindow> bar() { return window("bar"); }

  // Signed in, onboarded and the gate at Main.
  void open_gate() {
    platform::replace_session(hosted_session("tok"));
    s.account_ready = true;
    app.configure([](config::Config& c) { c.app.onboarding_done = true; });
    app.set_gate(state::Gate::Main);
  }

  // Lets every running animation end and applies its frames.
  void settle() {
    if (pool) pool->moving->wait_idle();
    app.shell.drain();
  }

  // The bar's rectangle in the (1:1) headless window.
  windows::LogicalRect bar_window_rect() {
    auto g = bar()->geometry().value();
    return {double(g.x), double(g.y), double(g.width), double(g.height)};
  }

  windows::BarGeometry geometry() {
    std::lock_guard lock(pool->mutex());
    return pool->geometry;
  }
  void set_bar_rect(windows::LogicalRect r) {
    std::lock_guard lock(pool->mutex());
    pool->geometry.bar_rect = r;
    bar()->set_state(shell::Rect{int(r.x), int(r.y), int(r.width), int(r.height)}, std::nullopt);
  }
};

}  // namespace nelvo::testing
