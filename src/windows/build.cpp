#include "windows/build.hpp"

#include <cmath>

#include "base/log.hpp"
#include "gate.hpp"
#include "platform/session.hpp"
#include "privacy.hpp"
#include "windows/reveal.hpp"

namespace nelvo::windows {
namespace {

constexpr const char* kBuildTarget = "nelvo_lib::windows::build";
constexpr const char* kPoolTarget = "nelvo_lib::windows::pool";
constexpr double kPrefsWidth = 720;
constexpr double kPrefsHeight = 520;

// The shell takes physical pixels; sizes here are logical, on the primary monitor's scale.
int physical(shell::Shell& shell, double logical) {
  double scale = 1.0;
  if (auto monitors = shell.monitors(); monitors && !monitors->empty()) {
    scale = monitors->front().scale;
    for (const auto& m : *monitors) {
      if (m.primary) scale = m.scale;
    }
  }
  return static_cast<int>(std::lround(logical * (scale > 0 ? scale : 1.0)));
}

shell::WindowSpec page_window(shell::Shell& shell, const std::string& label, double width, double height) {
  shell::WindowSpec spec;
  spec.label = label;
  spec.title = window_title(label);
  spec.url = "index.html?view=" + label;
  spec.width = physical(shell, width);
  spec.height = physical(shell, height);
  spec.visible = false;
  spec.resizable = false;
  spec.transparent = true;
  spec.background = "#00000000";
  spec.skip_taskbar = true;
  return spec;
}

void on_all_workspaces(shell::Window& window, const std::string& label) {
  if (auto r = window.set_visible_on_all_workspaces(true); !r) {
    LOG_WARN(kBuildTarget, "windows: set_visible_on_all_workspaces failed for {}: {}", label, r.error());
  }
}

// The preferences window's handler: a close is always prevented; signed in it
// asks for a hide, otherwise the program exits with 0.
void on_prefs_window_event(shell::Shell& shell, Host& host, shell::WindowEvent& event) {
  // Nothing will resume the start from a page that failed to load.
  if (event.kind == shell::WindowEventKind::PageFailed) host.end_start_resume();
  if (event.kind != shell::WindowEventKind::CloseRequested) return;
  event.prevent_close = true;
  if (host.signed_in()) {
    host.service().request_prefs_window();
  } else {
    shell.exit(0);
  }
}

base::Result<std::shared_ptr<shell::Window>> build_prefs(shell::Shell& shell, Host& host, Pool& pool) {
  if (!shell.window("bar")) return base::err("workspace window is not ready");
  shell::WindowSpec spec = page_window(shell, "prefs", kPrefsWidth, kPrefsHeight);
  spec.title = "Orlendo — 设置";
  spec.decorations = true;
  spec.owner = "bar";
  // A start with a stored session resumes it natively and opens the
  // workspace: the preferences page loads only once its window shows.
  spec.page_waits = !platform::current_session().token.empty();
  auto built = shell.create_window(spec);
  if (!built) return built;
  auto prefs = *built;
  prefs->set_event_handler([&shell, &host](shell::WindowEvent& event) { on_prefs_window_event(shell, host, event); });
  on_all_workspaces(*prefs, "prefs");
  build::verify_capture_policy(host, "prefs");
  (void)prefs->center();
  std::lock_guard lock(pool.mutex());
  pool.prefs_window = prefs;
  return prefs;
}

// While the start resumes, the set-up's sign-in window stays hidden: a
// resume that opens the workspace hides it unseen; otherwise it shows at the
// end, unless a newer request of the window has come (and shown it) since.
bool hold_reveal(shell::Shell& shell, Host& host, std::shared_ptr<shell::Window> prefs, uint64_t generation) {
  return host.until_resumed([&shell, &host, prefs, generation] {
    if (host.prefs_request_generation().load() != generation || host.signed_in()) return;
    reveal::reveal_logged(shell, host, prefs);
    host.sync_bar_visibility(shell);
  });
}

}  // namespace

std::string window_title(const std::string& label) {
  if (label == "bar") return "Orlendo — 工作区";
  if (label == "alert") return "Orlendo — 提示";
  if (label == "region") return "Orlendo — 屏幕选区";
  return "Orlendo";
}

namespace build {

base::Result<std::shared_ptr<shell::Window>> build_window(shell::Shell& shell, Host& host,
                                                          const std::string& label, double width, double height,
                                                          bool accept_first_mouse, const std::string& background) {
  shell::WindowSpec spec = page_window(shell, label, width, height);
  if (!background.empty()) spec.background = background;
  spec.decorations = false;
  spec.always_on_top = label == "bar" || label == "alert";
  // The workspace switches modes, its card grows and shrinks, and it can be
  // see-through: it needs the compositor's drawing where the screen composites.
  spec.compositor = label == "bar";
  spec.accept_first_mouse = accept_first_mouse;
  // A toast does not take the keyboard from the application the user works in.
  spec.focus = label != "alert";
  // The toast shows only when something goes wrong, and the workspace only
  // with a stored session (a sign-in restarts the program): their pages load
  // when their windows first show.
  spec.page_waits = label == "alert" || (label == "bar" && platform::current_session().token.empty());
  // Fixed size: the bar's limits change when its panel opens and closes.
  spec.min_size = shell::Size{spec.width, spec.height};
  spec.max_size = spec.min_size;
  auto built = shell.create_window(spec);
  if (!built) return built;
  on_all_workspaces(**built, label);
  verify_capture_policy(host, label);
  return built;
}

void verify_capture_policy(Host& host, const std::string& label) {
  privacy::DesktopPrivacy* desktop_privacy = host.desktop_privacy();
  if (!desktop_privacy) return;
  auto report = desktop_privacy->check_capture_protection();
  switch (report.outcome) {
    case privacy::CapturePolicyReport::Outcome::Failed:
      LOG_WARN(kBuildTarget, "windows: capture policy failed for {}: {}", label, report.error);
      break;
    case privacy::CapturePolicyReport::Outcome::Unverified:
      LOG_WARN(kBuildTarget, "windows: capture policy was not verified after creating {}", label);
      break;
    case privacy::CapturePolicyReport::Outcome::Verified:
      break;
  }
}

void build_prefs_window(shell::Shell& shell, Host& host, const PrefsRequest& request, uint64_t generation,
                        bool at_setup) {
  Pool* pool = pool_of(host);
  if (!pool) return;
  {
    std::lock_guard lock(pool->mutex());
    if (generation <= pool->prefs_applied_generation) return;  // a newer request was accepted
    pool->prefs_applied_generation = generation;
    pool->prefs_pending = request;
    if (pool->prefs_worker_running) return;  // the running worker applies it
    pool->prefs_worker_running = true;
  }
  for (;;) {
    std::optional<PrefsRequest> next;
    std::shared_ptr<shell::Window> prefs;
    {
      std::lock_guard lock(pool->mutex());
      next = std::exchange(pool->prefs_pending, std::nullopt);
      if (!next) {
        pool->prefs_worker_running = false;
        return;
      }
      if (next->show) {
        pool->shown_prefs_mode = next->mode;
        pool->shown_prefs_section = next->section;
      }
      prefs = pool->prefs_window;
    }
    if (!next->show) {
      if (prefs) (void)prefs->hide();
      host.sync_bar_visibility(shell);
      continue;
    }
    if (!prefs) {
      auto built = build_prefs(shell, host, *pool);
      if (!built) {
        LOG_WARN(kPoolTarget, "windows: prefs window failed to build: {}", built.error());
        continue;
      }
      prefs = *built;
    }
    bool onboarding = next->mode == "onboarding";
    (void)shell.emit_to("prefs", "prefs:mode", shell::Json{{"mode", next->mode}, {"section", next->section}});
    (void)prefs->set_title(onboarding ? "Orlendo — 登录" : "Orlendo — 设置");
    (void)prefs->set_skip_taskbar(!onboarding);
    // A start whose resume has already signed the account in shows no sign-in window.
    if (std::exchange(at_setup, false) && onboarding && (hold_reveal(shell, host, prefs, generation) || host.signed_in())) {
      continue;
    }
    // On the main thread (the set-up's request) the check waits for the map
    // on a worker; a worker checks it at once.
    reveal::reveal_logged(shell, host, prefs);
    host.sync_bar_visibility(shell);
  }
}

}  // namespace build

base::Result<std::shared_ptr<Pool>> create_startup_windows(shell::Shell& shell, Host& host,
                                                           const std::string& accent) {
  auto pool = std::make_shared<Pool>(shell, host);
  pool->watch_loop(pool);
  std::string tint = accent.size() == 7 && accent.front() == '#' ? accent + "15" : "";
  auto bar = build::build_window(shell, host, "bar", kBarWidth, kBarHeight, false, tint);
  if (!bar) return std::unexpected(bar.error());
  pool->bar_window = *bar;
  (*bar)->set_event_handler([p = pool.get()](shell::WindowEvent& event) { on_bar_window_event(*p, event); });
  auto alert = build::build_window(shell, host, "alert", kAlertWidth, kAlertHeight, false);
  if (!alert) return std::unexpected(alert.error());
  pool->alert_window = *alert;

  auto [saved_x, saved_y] =
      host.config().read([](const config::Config& c) { return std::pair{c.window.bar_x, c.window.bar_y}; });
  std::lock_guard lock(pool->mutex());
  double x, y;
  if (saved_x && saved_y) {
    x = *saved_x;
    y = *saved_y;
  } else {
    LogicalRect a = primary_work_area(*pool);
    x = a.x + a.width * 0.5 - kBarWidth / 2;
    y = a.y + a.height * 0.5 - kBarHeight / 2;
  }
  pool->geometry.bar_rect = {x, y, kBarWidth, kBarHeight};
  set_logical_rect(*pool->bar_window, pool->geometry.bar_rect);
  apply_size_limits(*pool);
  movement::keep_bar_on_screen(*pool);
  // With a stored session the bar is about to show: where the screen
  // composites, its drawing (and the compositor behind it) starts now, unseen.
  if (!platform::current_session().token.empty()) {
    if (auto r = pool->bar_window->map_unseen(); !r) {
      LOG_WARN(kBuildTarget, "windows: the bar's early map failed: {}", r.error());
    }
  }
  return pool;
}

void on_bar_window_event(Pool& pool, const shell::WindowEvent& event) {
  switch (event.kind) {
    case shell::WindowEventKind::Resized: {
      // The program's own moves pass through sizes the cache does not hold.
      if (pool.moving->is_moving("bar")) return;
      std::unique_lock lock(pool.mutex(), std::try_to_lock);
      if (!lock.owns_lock()) return;
      BarGeometry& g = pool.geometry;
      if (!pool.bar_window || g.bar_rect.width > kPanelWidth) return;
      auto current = logical_rect(*pool.bar_window);
      if (!current) return;
      if (g.chat_open) {
        if (std::fabs(current->width - kPanelWidth) <= 0.5) return;
        LogicalRect panel = current_panel_rect(pool);
        double y = g.chat_centered                  ? panel.y + panel.height / 2 - current->height / 2
                   : g.chat_edge == ScreenEdge::Top ? panel.y + panel.height - current->height
                                                    : panel.y;
        set_logical_rect(*pool.bar_window, {panel.x, y, panel.width, current->height});
      } else if (std::fabs(current->width - g.bar_rect.width) > 0.5 ||
                 std::fabs(current->height - g.bar_rect.height) > 0.5) {
        set_logical_rect(*pool.bar_window, g.bar_rect);
      }
      return;
    }
    case shell::WindowEventKind::Moved: {
      uint64_t mine = pool.bar_move_generation.fetch_add(1) + 1;
      pool.run_delayed([&pool, mine] {
        gate::persist_bar_position(pool.shell, pool.bar_move_generation, mine,
                                   [&pool] { pool.host.save_bar_position(pool.shell); }, pool.stopping());
      });
      return;
    }
    case shell::WindowEventKind::Focused:
      if (!event.focused) (void)pool.shell.run_on_main([&pool] { emit_palette_closed(pool); });
      return;
    case shell::WindowEventKind::CloseRequested:
    case shell::WindowEventKind::PageFailed:
      return;
  }
}

void emit_palette_closed(Pool& pool) {
  std::unique_lock lock(pool.mutex(), std::try_to_lock);
  if (!lock.owns_lock()) return;
  if (pool.palette_focused || !pool.palette_window) return;
  (void)pool.palette_window->hide();
  (void)pool.shell.emit_to("bar", "bar:palette-closed", nullptr);
}

}  // namespace nelvo::windows
