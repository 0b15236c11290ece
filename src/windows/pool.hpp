#pragma once
// The window pool: the handles of the program's windows, the preferences
// window's requests and the bar geometry, behind the window-pool lock.
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "base/runtime.hpp"
#include "shell/shell.hpp"
#include "windows/geometry.hpp"
#include "windows/host.hpp"
#include "windows/movement.hpp"

namespace nelvo::windows {

// Where the palette was last opened.
struct PaletteAnchor {
  double x = 0;
  std::optional<double> y;
};

inline constexpr double kPaletteWidth = 300;
inline constexpr double kPaletteMaxHeight = 228;

// The window pool as the palette and the settings reset use it. mutex() is
// the window-pool lock; every other member is used with it held.
class WindowPool {
 public:
  virtual ~WindowPool() = default;
  virtual std::mutex& mutex() = 0;
  virtual std::shared_ptr<shell::Window> bar() = 0;
  virtual std::shared_ptr<shell::Window> palette() = 0;
  // Builds the "palette" window (300 x 228), installs its focus handler
  // (emit_palette_closed) and keeps it in the pool.
  virtual base::Result<std::shared_ptr<shell::Window>> build_palette() = 0;
  // The cached logical rect of the bar.
  virtual LogicalRect bar_rect() = 0;
  virtual bool chat_open() = 0;
  // The logical work area of the monitor that holds the centre of bar_rect.
  virtual LogicalRect bar_work_area() = 0;
  // The mouse cursor's x in physical pixels.
  virtual base::Result<double> cursor_x() = 0;
  // Size first, then position, as window messages to the main thread.
  virtual void set_logical_rect(shell::Window& window, const LogicalRect& rect) = 0;
  // On the main thread: the collapsed bar back to the centre of its work area.
  virtual void recenter_bar() = 0;

  std::optional<PaletteAnchor> palette_anchor;
  double palette_height = kPaletteMaxHeight;
  bool palette_focused = false;
};

// The palette's focus handler, run on the main thread; it never waits for the pool lock.
void emit_palette_closed(shell::Shell& shell, WindowPool& pool, bool focus_gained);

// A request for the preferences window: hide, or show in a mode at a section.
struct PrefsRequest {
  bool show = false;
  std::string mode;
  std::string section;
};

// The pool record of the running program. Sections that touch windows run
// on the main thread (see in_pool_on_main), so no worker ever holds the lock
// while it waits for a window there.
class Pool final : public WindowPool {
 public:
  Pool(shell::Shell& shell, Host& host);
  // Waits for the pool's delayed work (position saves, alert hides, animations).
  ~Pool() override;

  std::mutex& mutex() override { return mutex_; }
  std::shared_ptr<shell::Window> bar() override { return bar_window; }
  std::shared_ptr<shell::Window> palette() override { return palette_window; }
  base::Result<std::shared_ptr<shell::Window>> build_palette() override;
  LogicalRect bar_rect() override { return geometry.bar_rect; }
  bool chat_open() override { return geometry.chat_open; }
  LogicalRect bar_work_area() override;
  base::Result<double> cursor_x() override;
  void set_logical_rect(shell::Window& window, const LogicalRect& rect) override;
  void recenter_bar() override;

  // Runs `work` on a thread of its own, counted so the pool outlives it; when
  // no thread can be started the work is dropped and logged.
  void run_delayed(std::function<void()> work);
  // Waits until no delayed work and no animation runs.
  void wait_idle();
  // At exit, while the shell still exists: delayed work stops waiting and is
  // waited for, so none of it reaches the shell after it has gone.
  void shutdown();
  const base::CancellationToken& stopping() const { return stopping_; }
  // Whether the main thread has run a job of the loop since the pool was made.
  bool loop_running() const { return loop_running_.load(); }
  // Posts the job that marks the loop as running.
  void watch_loop(std::weak_ptr<Pool> self);

  shell::Shell& shell;
  Host& host;

  std::shared_ptr<shell::Window> bar_window;
  std::shared_ptr<shell::Window> alert_window;
  std::shared_ptr<shell::Window> prefs_window;
  std::shared_ptr<shell::Window> picker_window;
  std::shared_ptr<shell::Window> palette_window;
  std::string shown_prefs_mode;
  std::string shown_prefs_section;
  std::optional<PrefsRequest> prefs_pending;
  uint64_t prefs_applied_generation = 0;
  bool prefs_worker_running = false;
  BarGeometry geometry;

  // Outside the lock.
  std::shared_ptr<movement::MovingWindows> moving = std::make_shared<movement::MovingWindows>();
  std::atomic<uint64_t> bar_move_generation{0};
  std::atomic<uint64_t> alert_generation{0};

 private:
  void delayed_ended();

  std::mutex mutex_;
  base::CancellationToken stopping_;
  std::mutex delayed_m_;
  std::condition_variable delayed_cv_;
  int delayed_ = 0;
  std::atomic<bool> loop_running_{false};
};

// The running program's pool; nothing before the start-up windows exist.
Pool* pool_of(Host& host);

// Runs `section` under the pool lock on the main thread: at once when called
// there, else posted (a failed post is logged under `label`).
void in_pool_on_main(Host& host, const std::string& label, std::function<void(Pool&)> section);

// The bar's work area, the primary one and the live refresh of `bar_rect`.
// The caller holds the pool lock.
LogicalRect bar_work_area(Pool& pool);
LogicalRect primary_work_area(Pool& pool);
void refresh_bar_rect(Pool& pool);
void apply_size_limits(Pool& pool);
// The panel rectangle of the current geometry in the bar's work area.
LogicalRect current_panel_rect(Pool& pool);
// Where the bar window goes for the current geometry: the panel or the bar.
LogicalRect window_target(Pool& pool);

// The chat panel (the caller holds the pool lock).
void set_chat_open(Pool& pool, bool open);
void adjust_height(Pool& pool, double height);
void set_bar_expanded(Pool& pool, bool expanded);

// The alert (the caller holds the pool lock).
void show_alert(Pool& pool);

namespace pool {
// The caller holds the pool lock.
void dismiss_alert(Pool& pool);

// The mode becomes "onboarding" while no account is signed in.
void show_prefs(shell::Shell& shell, Host& host, const std::string& mode, std::optional<std::string> section);
// Returns at once; the newest request wins.
void request_prefs_window(shell::Shell& shell, Host& host, PrefsRequest request);
// From a worker: the bar revealed and the preferences window hidden, or the
// reason; the workspace flag put back when the reveal fails.
base::Result<void> return_to_workspace(shell::Shell& shell, Host& host);
// Main thread: shows or hides the bar as the gate's inputs say.
void apply_bar_visibility(shell::Shell& shell, Host& host, std::shared_ptr<shell::Window> bar,
                          std::shared_ptr<shell::Window> prefs, bool prefs_onboarding, bool allowed);
}  // namespace pool

}  // namespace nelvo::windows
