#include "windows/pool.hpp"

#include <cmath>
#include <limits>
#include <system_error>
#include <thread>

#include "base/log.hpp"
#include "base/runtime.hpp"
#include "gate.hpp"
#include "windows/build.hpp"
#include "windows/reveal.hpp"

namespace nelvo::windows {
namespace {

constexpr const char* kTarget = "nelvo_lib::windows";
constexpr const char* kPoolTarget = "nelvo_lib::windows::pool";
constexpr auto kAlertHideDelay = std::chrono::milliseconds(230);

int physical(double logical, double scale) { return static_cast<int>(std::lround(logical * scale)); }

}  // namespace

Pool::Pool(shell::Shell& shell_, Host& host_) : shell(shell_), host(host_) {}

Pool::~Pool() { wait_idle(); }

void Pool::wait_idle() {
  {
    std::unique_lock lock(delayed_m_);
    delayed_cv_.wait(lock, [this] { return delayed_ == 0; });
  }
  moving->wait_idle();
}

void Pool::shutdown() {
  stopping_.cancel();
  wait_idle();
}

void Pool::watch_loop(std::weak_ptr<Pool> self) {
  (void)shell.run_on_main([self] {
    if (auto pool = self.lock()) pool->loop_running_.store(true);
  });
}

void Pool::run_delayed(std::function<void()> work) {
  if (stopping_.is_cancelled()) return;  // the program is ending
  // Counted before the thread exists: the work holds the pool from its first moment.
  {
    std::lock_guard lock(delayed_m_);
    ++delayed_;
  }
  try {
    std::thread([this, work = std::move(work)] {
      struct Ended {
        Pool& pool;
        ~Ended() { pool.delayed_ended(); }
      } ended{*this};
      work();
    }).detach();
  } catch (const std::system_error& e) {
    delayed_ended();
    LOG_WARN(kPoolTarget, "delayed window work dropped: no thread could be started ({})", e.what());
  }
}

void Pool::delayed_ended() {
  std::lock_guard lock(delayed_m_);
  if (--delayed_ == 0) delayed_cv_.notify_all();
}

base::Result<std::shared_ptr<shell::Window>> Pool::build_palette() {
  auto built = build::build_window(shell, host, "palette", kPaletteWidth, kPaletteMaxHeight, true);
  if (!built) return built;
  (*built)->set_event_handler([this](shell::WindowEvent& event) {
    if (event.kind == shell::WindowEventKind::Focused) emit_palette_closed(shell, *this, event.focused);
  });
  palette_window = *built;
  return built;
}

LogicalRect Pool::bar_work_area() { return windows::bar_work_area(*this); }

base::Result<double> Pool::cursor_x() {
  auto p = shell.cursor_position();
  if (!p) return std::unexpected(p.error());
  return p->x;
}

void Pool::set_logical_rect(shell::Window& window, const LogicalRect& rect) { windows::set_logical_rect(window, rect); }

void Pool::recenter_bar() { movement::recenter_bar(*this); }

void emit_palette_closed(shell::Shell& shell, WindowPool& pool, bool focus_gained) {
  // A command may hold the pool while it waits on the main thread: never wait here.
  std::unique_lock lock(pool.mutex(), std::try_to_lock);
  if (!lock.owns_lock()) return;
  if (focus_gained) {
    pool.palette_focused = true;
    return;
  }
  if (!pool.palette_focused) return;
  pool.palette_focused = false;
  if (auto palette = pool.palette()) (void)palette->hide();
  (void)shell.emit_to("bar", "bar:palette-closed", nullptr);
}

Pool* pool_of(Host& host) { return dynamic_cast<Pool*>(host.window_pool()); }

void in_pool_on_main(Host& host, const std::string& label, std::function<void(Pool&)> section) {
  Pool* pool = pool_of(host);
  if (!pool) return;
  if (pool->shell.on_main_thread()) {
    std::lock_guard lock(pool->mutex());
    section(*pool);
    return;
  }
  gate::run_on_main(pool->shell, label, [&host, section = std::move(section)] {
    if (Pool* p = pool_of(host)) {
      std::lock_guard lock(p->mutex());
      section(*p);
    }
  });
}

LogicalRect bar_work_area(Pool& pool) {
  if (!pool.bar_window) return kFallbackWorkArea;
  auto monitors = pool.shell.monitors();
  if (!monitors) return kFallbackWorkArea;
  const LogicalRect& b = pool.geometry.bar_rect;
  return work_area_at(*monitors, b.x + b.width / 2, b.y + b.height / 2).value_or(kFallbackWorkArea);
}

LogicalRect primary_work_area(Pool& pool) {
  if (!pool.bar_window) return kFallbackWorkArea;
  auto monitors = pool.shell.monitors();
  if (!monitors) return kFallbackWorkArea;
  return primary_area(*monitors).value_or(kFallbackWorkArea);
}

void refresh_bar_rect(Pool& pool) {
  if (!pool.bar_window || pool.moving->is_moving("bar")) return;
  auto live = logical_rect(*pool.bar_window);
  if (!live) return;
  BarGeometry& g = pool.geometry;
  if (!g.chat_open) {
    g.bar_rect = *live;
    return;
  }
  // The window shows the panel: the bar is where the panel grew from.
  double w = g.bar_rect.width;
  double y = g.chat_centered                  ? live->y + live->height / 2 - kBarHeight / 2
             : g.chat_edge == ScreenEdge::Top ? live->y + live->height - kBarHeight
                                              : live->y;
  g.bar_rect = {live->x + live->width / 2 - w / 2, y, w, kBarHeight};
}

void apply_size_limits(Pool& pool) {
  if (!pool.bar_window || pool.geometry.bar_rect.width > kPanelWidth) return;
  SizeLimits limits = size_limits(pool.geometry, bar_work_area(pool));
  if (!(std::isfinite(limits.width) && limits.width > 0)) return;
  double scale = pool.bar_window->scale_factor();
  (void)pool.bar_window->set_size_limits(
      shell::Size{physical(limits.width, scale), physical(limits.min_height, scale)},
      shell::Size{physical(limits.width, scale), physical(limits.max_height, scale)});
}

LogicalRect current_panel_rect(Pool& pool) {
  const BarGeometry& g = pool.geometry;
  return chat_panel_rect(g.bar_rect, g.chat_edge, g.chat_centered, g.chat_extra, bar_work_area(pool));
}

LogicalRect window_target(Pool& pool) {
  return pool.geometry.chat_open ? current_panel_rect(pool) : pool.geometry.bar_rect;
}

void set_chat_open(Pool& pool, bool open) {
  BarGeometry& g = pool.geometry;
  if (open == g.chat_open) return;
  if (open && !pool.host.gate_main()) {
    LOG_WARN(kTarget, "windows::set_chat_open: open dropped while gate != Main");
    return;
  }
  if (!pool.bar_window) return;
  refresh_bar_rect(pool);
  if (open) {
    LogicalRect a = bar_work_area(pool);
    PanelChoice choice = choose_panel(g.bar_rect, a);
    g.chat_edge = choice.edge;
    g.chat_centered = choice.centered;
    g.chat_extra = choice.extra;
    g.chat_open = true;
    movement::animate_window(pool.moving, pool.shell, pool.bar_window,
                             chat_panel_rect(g.bar_rect, g.chat_edge, g.chat_centered, g.chat_extra, a));
  } else {
    g.chat_open = false;
    movement::animate_window(pool.moving, pool.shell, pool.bar_window, g.bar_rect);
  }
  apply_size_limits(pool);
}

void adjust_height(Pool& pool, double height) {
  if (!std::isfinite(height)) {
    LOG_WARN(kTarget, "windows::adjust_height: non-finite height {}", number_text(height));
    return;
  }
  BarGeometry& g = pool.geometry;
  if (!g.chat_open) {
    LOG_DEBUG(kTarget, "windows::adjust_height: ignored while the card is closed");
    return;
  }
  refresh_bar_rect(pool);
  LogicalRect r = chat_panel_rect(g.bar_rect, g.chat_edge, g.chat_centered, height - kBarHeight, bar_work_area(pool));
  double old = std::exchange(g.chat_extra, r.height - kBarHeight);
  if (std::fabs(g.chat_extra - old) >= 1 && pool.bar_window) {
    movement::animate_window(pool.moving, pool.shell, pool.bar_window, r);
  }
}

void set_bar_expanded(Pool& pool, bool expanded) {
  refresh_bar_rect(pool);
  LogicalRect& b = pool.geometry.bar_rect;
  double target = expanded ? kExpandedWidth : kBarWidth;
  if (std::fabs(b.width - target) < std::numeric_limits<double>::epsilon()) return;
  LogicalRect a = bar_work_area(pool);
  double cx = b.x + b.width / 2;
  double x = target >= a.width ? a.x : clamp(cx - target / 2, a.x, a.x + a.width - target);
  double y = b.height >= a.height ? a.y : clamp(b.y, a.y, a.y + a.height - b.height);
  b = {x, y, target, b.height};
  if (pool.bar_window) movement::animate_window(pool.moving, pool.shell, pool.bar_window, window_target(pool));
  apply_size_limits(pool);
}

void show_alert(Pool& pool) {
  if (!pool.alert_window) {
    LOG_WARN(kPoolTarget, "windows::show_alert: alert window not created");
    return;
  }
  pool.alert_generation.fetch_add(1);
  movement::keep_bar_on_screen(pool);
  LogicalRect anchor = window_target(pool);
  LogicalRect a = bar_work_area(pool);
  double c = anchor.x + anchor.width / 2;
  double bottom = anchor.y + anchor.height;
  double x = a.width <= kAlertWidth ? a.x : clamp(c - kAlertWidth / 2, a.x, a.x + a.width - kAlertWidth);
  double y = a.height <= kAlertHeight ? a.y : clamp(bottom + 8, a.y, a.y + a.height - kAlertHeight);
  set_logical_rect(*pool.alert_window, {x, y - 10, kAlertWidth, kAlertHeight});
  (void)pool.alert_window->show();
  movement::animate_window(pool.moving, pool.shell, pool.alert_window, {x, y, kAlertWidth, kAlertHeight}, true);
}

namespace pool {

void dismiss_alert(Pool& pool) {
  auto alert = pool.alert_window;
  if (!alert) return;
  uint64_t mine = pool.alert_generation.fetch_add(1) + 1;
  auto r = logical_rect(*alert);
  if (!r) {
    (void)alert->hide();
    return;
  }
  movement::animate_window(pool.moving, pool.shell, alert, {r->x, r->y - 10, r->width, r->height});
  // A show or another dismissal meanwhile moves the generation on.
  pool.run_delayed([&pool, alert, mine] {
    if (!base::sleep_for(kAlertHideDelay, pool.stopping())) return;
    if (pool.alert_generation.load() == mine) (void)alert->hide();
  });
}

void show_prefs(shell::Shell& shell, Host& host, const std::string& mode, std::optional<std::string> section) {
  PrefsRequest request{true, host.signed_in() ? mode : "onboarding", section.value_or("")};
  request_prefs_window(shell, host, std::move(request));
}

void request_prefs_window(shell::Shell& shell, Host& host, PrefsRequest request) {
  uint64_t generation = host.prefs_request_generation().fetch_add(1) + 1;
  Pool* pool = pool_of(host);
  if (!pool) return;
  // The set-up step's request: before the loop runs no other thread holds the
  // pool lock, and a worker's window calls would only wait for the loop, so
  // the window is built and shown here and paints as soon as the loop does.
  if (shell.on_main_thread() && !pool->loop_running()) {
    build::build_prefs_window(shell, host, request, generation, true);
    return;
  }
  pool->run_delayed([&shell, &host, request = std::move(request), generation] {
    build::build_prefs_window(shell, host, request, generation);
  });
}

base::Result<void> return_to_workspace(shell::Shell& shell, Host& host) {
  bool onboarded = host.config().read([](const config::Config& c) { return c.app.onboarding_done; });
  if (!onboarded || !host.signed_in()) return base::err("Sign in before returning to the workspace.");
  auto bar = shell.window("bar");
  if (!bar) return base::err("The assistant workspace is unavailable.");
  bool was_hidden = host.workspace_hidden().exchange(false);
  auto revealed = reveal::reveal_window(*bar);
  if (revealed) {
    request_prefs_window(shell, host, PrefsRequest{false, "", ""});
    return {};
  }
  if (was_hidden) {
    bool clear = false;
    host.workspace_hidden().compare_exchange_strong(clear, true);
  }
  LOG_WARN(kTarget, "returning to workspace failed: {}", revealed.error());
  return base::err("The workspace could not be restored. Settings remain open; try again.");
}

void apply_bar_visibility(shell::Shell& shell, Host& host, std::shared_ptr<shell::Window> bar,
                          std::shared_ptr<shell::Window> prefs, bool prefs_onboarding, bool allowed) {
  bool blocked = prefs_onboarding && prefs && prefs->read_visible().value_or(false);
  if (!bar) return;
  bool show = allowed && host.signed_in() && !host.workspace_hidden().load() && !blocked;
  // A bar mapped unseen reads as hidden. It stays mapped while the start
  // resumes (the resume decides) and is unmapped once it must not show.
  bool unseen = !show && bar->mapped_unseen();
  if (unseen && host.until_resumed([&shell, &host] { host.sync_bar_visibility(shell); })) return;
  if (auto visible = bar->read_visible(); visible && *visible == show && !unseen) return;
  if (show) {
    if (bar->show()) host.service().spawn_privacy_refresh();
  } else {
    (void)bar->hide();
  }
}

}  // namespace pool

}  // namespace nelvo::windows
