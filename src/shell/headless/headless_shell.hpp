#pragma once
// A shell without a display: it records windows, events, plug-ins, tray and
// shortcuts, keeps one ordered log of the window and menu calls, plays the
// monitors a test scripts, and runs its main queue where a test can drain it
// or make posting fail.
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "shell/shell.hpp"

namespace nelvo::shell::headless {

struct EmittedEvent {
  std::string label;  // empty: sent to every window
  std::string event;
  Json payload;
  std::string text;  // the payload as sent by emit_json_text, else empty
};

class HeadlessShell;

class HeadlessWindow : public Window {
 public:
  HeadlessWindow(WindowSpec spec, HeadlessShell& shell);
  const std::string& label() const override { return spec_.label; }
  base::Result<void> show() override;
  base::Result<void> hide() override;
  base::Result<void> focus() override;
  base::Result<void> set_position(int x, int y) override;
  base::Result<void> set_size(int width, int height) override;
  base::Result<Rect> geometry() const override;
  double scale_factor() const override;
  bool is_visible() const override;
  base::Result<void> set_always_on_top(bool on) override;
  base::Result<void> set_click_through(bool on) override;
  base::Result<void> close() override;
  base::Result<void> set_title(const std::string& title) override;
  base::Result<void> set_skip_taskbar(bool skip) override;
  base::Result<void> set_visible_on_all_workspaces(bool on) override;
  base::Result<void> center() override;
  base::Result<void> set_size_limits(std::optional<Size> min, std::optional<Size> max) override;
  base::Result<void> minimize() override;
  base::Result<void> restore() override;
  base::Result<bool> read_visible() const override;
  base::Result<bool> read_minimized() const override;
  base::Result<bool> read_mapped() const override;
  base::Result<bool> read_click_through() const override;
  base::Result<std::optional<Monitor>> current_monitor() const override;
  void set_event_handler(WindowEventHandler handler) override;

  bool click_through() const;
  bool always_on_top() const;
  bool focused() const;
  bool closed() const;
  bool minimized() const;
  bool skip_taskbar() const;
  bool on_all_workspaces() const;
  std::string title() const;
  std::optional<Size> min_size() const;
  std::optional<Size> max_size() const;
  const WindowSpec& spec() const { return spec_; }

  // Test controls.
  // Makes the named operation fail ("show", "read_minimized", ...), or work again.
  void fail(const std::string& operation, bool on = true);
  // restore() succeeds but the window stays minimized, as a window manager may keep it.
  void keep_minimized(bool on);
  // show() succeeds but the window never reaches the screen, as a window manager may decide.
  void never_map(bool on);
  void set_scale(double scale);
  // Sets the state as the window system would, without a call of the program.
  void set_state(std::optional<Rect> rect, std::optional<bool> minimized);
  // Delivers an event to the handler on the calling thread; answers whether it asked to keep the window.
  bool deliver(WindowEvent event);

 private:
  base::Result<void> step(const std::string& operation, const std::string& logged);
  bool failing(const std::string& operation) const;

  HeadlessShell& shell_;
  mutable std::mutex m_;
  WindowSpec spec_;
  Rect rect_;
  bool visible_;
  bool focused_ = false;
  bool click_through_ = false;
  bool on_top_;
  std::atomic<bool> closed_{false};
  bool minimized_ = false;
  bool keep_minimized_ = false;
  bool never_map_ = false;
  bool skip_taskbar_;
  bool all_workspaces_ = false;
  std::string title_;
  std::optional<Size> min_, max_;
  double scale_ = 1.0;
  std::set<std::string> failing_;
  WindowEventHandler handler_;
};

class HeadlessShell : public Shell {
 public:
  HeadlessShell();

  void register_plugin(std::string name) override;
  std::vector<std::string> plugins() const override;
  void set_setup(std::function<base::Result<void>()> setup) override;
  void set_invoke_handler(InvokeHandler handler) override;
  void set_second_instance_handler(std::function<void(std::vector<std::string>)> handler) override;
  void set_deep_link_handler(std::function<void(std::vector<std::string> urls)> handler) override;

  int run(std::function<void(RunEvent)> on_event) override;
  void exit(int code) override;
  void restart() override;
  base::Result<void> run_on_main(std::function<void()> fn) override;
  bool on_main_thread() const override;

  base::Result<std::shared_ptr<Window>> create_window(const WindowSpec& spec) override;
  std::shared_ptr<Window> window(std::string_view label) const override;
  std::vector<std::string> window_labels() const override;

  base::Result<void> emit(std::string_view event, const Json& payload) override;
  base::Result<void> emit_to(std::string_view label, std::string_view event, const Json& payload) override;
  base::Result<void> emit_json_text(std::string_view event, const std::string& payload) override;
  base::Result<void> emit_json_text_to(std::string_view label, std::string_view event,
                                       const std::string& payload) override;

  base::Result<std::vector<Monitor>> monitors() const override;
  base::Result<std::optional<Monitor>> primary_monitor() const override;
  base::Result<Point> cursor_position() const override;

  void set_menu_handler(std::function<void(std::string id)> handler) override;
  base::Result<void> set_tray_menu(const std::vector<MenuItem>& items) override;
  base::Result<void> popup_menu(std::string_view label, const std::vector<MenuItem>& items) override;
  base::Result<void> register_shortcut(const std::string& accelerator, ShortcutHandler handler) override;
  base::Result<void> unregister_shortcut(const std::string& accelerator) override;
  base::Result<void> notify(const std::string& title, const std::string& body) override;
  base::Result<void> open_url(const std::string& url) override;
  base::Result<void> allow_asset_directory(const std::string& dir) override;
  base::Result<std::optional<std::string>> save_dialog(const SaveDialogSpec& spec) override;

  // Test controls.
  // Runs every queued main-thread job on the calling thread; returns how many ran.
  size_t drain();
  // Waits until a main-thread job is queued (or the timeout passes).
  bool wait_job(std::chrono::milliseconds timeout);
  // While set, run_on_main fails with "main thread unavailable".
  void set_fail_posting(bool fail);
  // Calls the invoke handler as a page of `label` would and waits for its reply.
  base::Result<Json> invoke(const std::string& label, const std::string& command, Json args,
                            std::optional<std::vector<uint8_t>> bytes = std::nullopt);
  std::vector<EmittedEvent> events() const;
  std::vector<EmittedEvent> events_named(std::string_view event) const;
  void clear_events();
  // Waits until an event of that name was emitted (or the timeout passes).
  std::optional<EmittedEvent> wait_event(std::string_view event, std::chrono::milliseconds timeout);
  std::optional<int> exit_code() const;
  int restarts() const;

  // The window and menu calls in order ("bar size 600x312", "bar show", "popup bar").
  std::vector<std::string> calls() const;
  void clear_calls();
  void record(std::string call);

  // One 1920 x 1080 primary monitor until a test sets others; with failing
  // set every monitor query fails.
  void set_monitors(std::vector<Monitor> monitors);
  void set_fail_monitors(bool fail);
  void set_cursor(Point p);

  std::vector<MenuItem> tray_menu() const;
  void set_fail_tray(bool fail);
  void set_fail_popup(bool fail);
  // Clicks an item as the user would (tray or popup).
  void click_menu(const std::string& id);
  std::vector<std::pair<std::string, std::vector<MenuItem>>> popups() const;

  std::vector<std::string> shortcuts() const;
  bool press_shortcut(const std::string& accelerator);
  bool release_shortcut(const std::string& accelerator);
  void set_fail_shortcut(const std::string& accelerator, bool fail);
  std::vector<std::pair<std::string, std::string>> notifications() const;
  std::vector<std::string> opened_urls() const;
  void set_fail_open_url(bool fail);
  std::vector<std::string> asset_directories() const;
  void set_save_dialog_answer(std::optional<std::string> path);
  std::vector<SaveDialogSpec> save_dialogs() const;
  void deliver_deep_links(std::vector<std::string> urls);
  void deliver_second_instance(std::vector<std::string> args);

 private:
  friend class HeadlessWindow;
  bool shortcut_event(const std::string& accelerator, ShortcutState state);

  mutable std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::string> plugins_;
  std::function<base::Result<void>()> setup_;
  InvokeHandler invoke_;
  std::function<void(std::vector<std::string>)> second_instance_;
  std::function<void(std::vector<std::string>)> deep_link_;
  std::deque<std::function<void()>> queue_;
  bool fail_posting_ = false;
  bool exit_requested_ = false;
  bool loop_ended_ = false;
  std::optional<int> exit_code_;
  int restarts_ = 0;
  std::thread::id main_thread_;
  std::map<std::string, std::shared_ptr<HeadlessWindow>, std::less<>> windows_;
  std::vector<EmittedEvent> events_;
  std::vector<std::string> calls_;
  std::vector<Monitor> monitors_;
  bool fail_monitors_ = false;
  Point cursor_;
  std::vector<MenuItem> tray_;
  bool fail_tray_ = false;
  bool fail_popup_ = false;
  std::vector<std::pair<std::string, std::vector<MenuItem>>> popups_;
  std::function<void(std::string)> menu_handler_;
  std::map<std::string, ShortcutHandler> shortcuts_;
  std::map<std::string, bool> failing_shortcuts_;
  std::vector<std::pair<std::string, std::string>> notifications_;
  std::vector<std::string> urls_;
  bool fail_open_url_ = false;
  std::vector<std::string> asset_dirs_;
  std::optional<std::string> save_answer_;
  std::vector<SaveDialogSpec> save_dialogs_;
};

}  // namespace nelvo::shell::headless
