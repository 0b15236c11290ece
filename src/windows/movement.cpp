#include "windows/movement.hpp"

#include <cmath>

#include "base/runtime.hpp"
#include "windows/pool.hpp"

namespace nelvo::windows::movement {

bool MovingWindows::is_moving(const std::string& label) {
  std::lock_guard lock(m_);
  return tickets_.contains(label);
}

std::shared_ptr<MoveTicket> MovingWindows::replace(const std::string& label, std::shared_ptr<MoveTicket> ticket) {
  std::lock_guard lock(m_);
  auto& slot = tickets_[label];
  return std::exchange(slot, std::move(ticket));
}

void MovingWindows::finish(const std::string& label, const std::shared_ptr<MoveTicket>& ticket) {
  std::lock_guard lock(m_);
  if (auto it = tickets_.find(label); it != tickets_.end() && it->second == ticket) tickets_.erase(it);
}

void MovingWindows::task_started() {
  std::lock_guard lock(m_);
  ++tasks_;
}

void MovingWindows::task_ended() {
  std::lock_guard lock(m_);
  if (--tasks_ == 0) idle_.notify_all();
}

void MovingWindows::wait_idle() {
  std::unique_lock lock(m_);
  idle_.wait(lock, [this] { return tasks_ == 0; });
}

double ease_out_cubic(double t) { return 1 - std::pow(1 - t, 3); }

Animation::Animation(std::shared_ptr<MovingWindows> moving, shell::Shell& shell, std::shared_ptr<shell::Window> window,
                     LogicalRect target)
    : moving_(std::move(moving)),
      shell_(shell),
      window_(std::move(window)),
      label_(window_->label()),
      ticket_(std::make_shared<MoveTicket>(target)),
      target_(target),
      start_(target) {
  older_ = moving_->replace(label_, ticket_);
  // Outside the registry's lock.
  if (older_) older_->superseded.store(true);
}

bool Animation::begin(Clock::time_point now) {
  if (older_) {
    // Where the older animation visibly got, even when the window reports late.
    start_ = older_->read();
    older_.reset();
  } else {
    start_ = logical_rect(*window_).value_or(target_);
  }
  ticket_->store(start_);
  started_ = now;
  return !superseded();
}

bool Animation::frame(Clock::time_point now) {
  double elapsed = now > started_ ? std::chrono::duration<double>(now - started_).count() : 0.0;
  double t = std::min(1.0, elapsed / std::chrono::duration<double>(kDuration).count());
  LogicalRect rect = target_;
  if (t < 1) {
    double e = ease_out_cubic(t);
    rect = {start_.x + (target_.x - start_.x) * e, start_.y + (target_.y - start_.y) * e,
            start_.width + (target_.width - start_.width) * e, start_.height + (target_.height - start_.height) * e};
  }
  ticket_->store(rect);
  // Posted, never awaited: a busy main thread delays frames, not the animation.
  (void)shell_.run_on_main([window = window_, rect] { set_logical_rect(*window, rect); });
  if (t < 1) return false;
  moving_->finish(label_, ticket_);
  return true;
}

void animate_window(const std::shared_ptr<MovingWindows>& moving, shell::Shell& shell,
                    std::shared_ptr<shell::Window> window, LogicalRect target, bool after_map) {
  if (!window) return;
  auto mapping = after_map ? window : nullptr;
  auto animation = std::make_shared<Animation>(moving, shell, std::move(window), target);
  moving->task_started();
  base::spawn([animation, moving, mapping] {
    struct Ended {
      MovingWindows& moving;
      ~Ended() { moving.task_ended(); }
    } ended{*moving};
    using Clock = Animation::Clock;
    if (mapping) (void)mapping->read_mapped();  // waits, bounded, for the map
    if (!animation->begin(Clock::now())) return;
    while (!animation->frame(Clock::now())) {
      base::sleep_for(kFrameInterval);
      if (animation->superseded()) return;
    }
  });
}

void keep_bar_on_screen(Pool& pool) {
  if (!pool.bar_window) return;
  refresh_bar_rect(pool);
  auto monitors = pool.shell.monitors();
  if (!monitors) return;
  const LogicalRect& b = pool.geometry.bar_rect;
  double cx = b.x + b.width / 2, cy = b.y + b.height / 2;
  for (const auto& m : *monitors) {
    if (contains(logical_work_area(m), cx, cy)) return;
  }
  auto target = primary_area(*monitors);
  if (!target) return;
  LogicalRect moved = clamp_into(b, *target);
  if (moved.x == b.x && moved.y == b.y) return;
  pool.geometry.bar_rect = moved;
  set_logical_rect(*pool.bar_window, window_target(pool));
}

void recenter_bar(Pool& pool) {
  LogicalRect a = primary_work_area(pool);
  pool.geometry.bar_rect = {a.x + a.width / 2 - kBarWidth / 2, a.y + a.height / 2 - kBarHeight / 2, kBarWidth,
                            kBarHeight};
  apply_size_limits(pool);
  if (pool.bar_window) animate_window(pool.moving, pool.shell, pool.bar_window, window_target(pool));
}

void snap_bar_to_edge(Pool& pool, ScreenEdge edge) {
  {
    std::lock_guard lock(pool.mutex());
    keep_bar_on_screen(pool);
    LogicalRect a = bar_work_area(pool);
    LogicalRect& b = pool.geometry.bar_rect;
    switch (edge) {
      case ScreenEdge::Left: b.x = a.x + kEdgeMargin; break;
      case ScreenEdge::Right: b.x = a.x + a.width - b.width - kEdgeMargin; break;
      case ScreenEdge::Top: b.y = a.y + kEdgeMargin; break;
      case ScreenEdge::Bottom: b.y = a.y + a.height - b.height - kEdgeMargin; break;
    }
    if (pool.bar_window) animate_window(pool.moving, pool.shell, pool.bar_window, window_target(pool));
  }
  pool.host.refresh_tray_menu(pool.shell);
}

void nudge_bar(Pool& pool, ScreenEdge direction) {
  auto bar = pool.shell.window("bar");
  if (!bar) return;
  auto visible = bar->read_visible();
  if (!visible || !*visible) return;
  if (pool.moving->is_moving("bar")) return;
  auto r = logical_rect(*bar);
  if (!r) return;
  double x = r->x, y = r->y;
  switch (direction) {
    case ScreenEdge::Left: x -= kNudgeStep; break;
    case ScreenEdge::Right: x += kNudgeStep; break;
    case ScreenEdge::Top: y -= kNudgeStep; break;
    case ScreenEdge::Bottom: y += kNudgeStep; break;
  }
  if (auto monitor = bar->current_monitor(); monitor && *monitor) {
    LogicalRect a = logical_work_area(**monitor);
    x = clamp(x, a.x, std::fmax(a.x + a.width - r->width, a.x));
    y = clamp(y, a.y, std::fmax(a.y + a.height - r->height, a.y));
  }
  double scale = bar->scale_factor();
  (void)bar->set_position(static_cast<int>(std::lround(x * scale)), static_cast<int>(std::lround(y * scale)));
}

}  // namespace nelvo::windows::movement
