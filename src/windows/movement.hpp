#pragma once
// Moving windows: the animation that glides a window to a rectangle (a
// newer one of the same window takes over from where the older one got),
// the registry of windows being moved, and the bar's placements (nudge,
// snap, recentre, keep on screen).
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "shell/shell.hpp"
#include "windows/geometry.hpp"

namespace nelvo::state {
struct AppState;
}

namespace nelvo::windows {
class Pool;
}

namespace nelvo::windows::movement {

inline constexpr auto kDuration = std::chrono::milliseconds(180);
inline constexpr auto kFrameInterval = std::chrono::milliseconds(16);

// One running animation: its latest rectangle and whether a newer one replaced it.
struct MoveTicket {
  explicit MoveTicket(LogicalRect r) : rect(r) {}
  std::mutex mutex;
  LogicalRect rect;
  std::atomic<bool> superseded{false};
  LogicalRect read() {
    std::lock_guard lock(mutex);
    return rect;
  }
  void store(const LogicalRect& r) {
    std::lock_guard lock(mutex);
    rect = r;
  }
};

// The windows being moved, by label, each with its newest ticket; it also
// counts the running animation tasks so their owner can wait for them.
class MovingWindows {
 public:
  bool is_moving(const std::string& label);
  // The new ticket goes in; the one it replaces comes out.
  std::shared_ptr<MoveTicket> replace(const std::string& label, std::shared_ptr<MoveTicket> ticket);
  // Removes the label when `ticket` is still its newest.
  void finish(const std::string& label, const std::shared_ptr<MoveTicket>& ticket);
  void task_started();
  void task_ended();
  // Waits until no animation task runs.
  void wait_idle();

 private:
  std::mutex m_;
  std::condition_variable idle_;
  std::map<std::string, std::shared_ptr<MoveTicket>> tickets_;
  int tasks_ = 0;
};

// The ease-out cubic curve at the share `t` of the duration.
double ease_out_cubic(double t);

// One animation's task, stepped by its runner (or a test's clock).
class Animation {
 public:
  using Clock = std::chrono::steady_clock;
  // Registers the new ticket and marks the one it replaces superseded.
  Animation(std::shared_ptr<MovingWindows> moving, shell::Shell& shell, std::shared_ptr<shell::Window> window,
            LogicalRect target);
  // Takes the start rectangle; false when a newer animation already took over.
  bool begin(Clock::time_point now);
  // Computes and posts the frame for `now`; true after the last one.
  bool frame(Clock::time_point now);
  bool superseded() const { return ticket_->superseded.load(); }
  LogicalRect start_rect() const { return start_; }

 private:
  std::shared_ptr<MovingWindows> moving_;
  shell::Shell& shell_;
  std::shared_ptr<shell::Window> window_;
  std::string label_;
  std::shared_ptr<MoveTicket> ticket_;
  std::shared_ptr<MoveTicket> older_;
  LogicalRect target_;
  LogicalRect start_;
  Clock::time_point started_;
};

// Starts an animation of the window to `target` and returns at once; it
// takes no lock, so callers may hold the window-pool lock. With `after_map`
// it moves once the window is on screen: a window just shown maps only when
// its page has drawn.
void animate_window(const std::shared_ptr<MovingWindows>& moving, shell::Shell& shell,
                    std::shared_ptr<shell::Window> window, LogicalRect target, bool after_map = false);

// Pool sections: the caller holds the window-pool lock.
void keep_bar_on_screen(Pool& pool);
void recenter_bar(Pool& pool);

// Takes the window-pool lock itself, then refreshes the tray.
void snap_bar_to_edge(Pool& pool, ScreenEdge edge);
// One step of 60 towards a direction (the edge codes), clamped to the bar's
// monitor; no lock: it reads the live window.
void nudge_bar(Pool& pool, ScreenEdge direction);

}  // namespace nelvo::windows::movement
