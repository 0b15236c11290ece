#pragma once
// A shell without a display: it records windows, events, plug-ins, tray and
// shortcuts, and runs its main queue where a test can drain it or make posting fail.
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "shell/shell.hpp"

namespace nelvo::shell::headless {

struct EmittedEvent {
  std::string label;  // empty: sent to every window
  std::string event;
  Json payload;
  std::string text;  // the payload as sent by emit_json_text, else empty
};

class HeadlessWindow : public Window {
 public:
  explicit HeadlessWindow(WindowSpec spec);
  const std::string& label() const override { return spec_.label; }
  base::Result<void> show() override;
  base::Result<void> hide() override;
  base::Result<void> focus() override;
  base::Result<void> set_position(int x, int y) override;
  base::Result<void> set_size(int width, int height) override;
  base::Result<Rect> geometry() const override;
  double scale_factor() const override { return 1.0; }
  bool is_visible() const override;
  base::Result<void> set_always_on_top(bool on) override;
  base::Result<void> set_click_through(bool on) override;
  base::Result<void> close() override;

  bool click_through() const;
  bool always_on_top() const;
  bool focused() const;
  bool closed() const;
  const WindowSpec& spec() const { return spec_; }

 private:
  mutable std::mutex m_;
  WindowSpec spec_;
  Rect rect_;
  bool visible_;
  bool focused_ = false;
  bool click_through_ = false;
  bool on_top_;
  bool closed_ = false;
};

class HeadlessShell : public Shell {
 public:
  HeadlessShell();

  void register_plugin(std::string name) override;
  std::vector<std::string> plugins() const override;
  void set_setup(std::function<base::Result<void>()> setup) override;
  void set_invoke_handler(InvokeHandler handler) override;
  void set_second_instance_handler(std::function<void(std::vector<std::string>)> handler) override;
  void set_deep_link_handler(std::function<void(std::string url)> handler) override;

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

  base::Result<void> set_tray_menu(const std::vector<MenuItem>& items, std::function<void(std::string id)> on_click) override;
  base::Result<void> register_shortcut(const std::string& accelerator, std::function<void()> on_press) override;
  base::Result<void> unregister_shortcut(const std::string& accelerator) override;
  base::Result<void> notify(const std::string& title, const std::string& body) override;
  base::Result<void> open_url(const std::string& url) override;
  base::Result<void> allow_asset_directory(const std::string& dir) override;
  base::Result<std::optional<std::string>> save_dialog(const SaveDialogSpec& spec) override;

  // Test controls.
  // Runs every queued main-thread job on the calling thread; returns how many ran.
  size_t drain();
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
  std::vector<MenuItem> tray_menu() const;
  void click_tray(const std::string& id);
  std::vector<std::string> shortcuts() const;
  bool press_shortcut(const std::string& accelerator);
  void set_fail_shortcut(const std::string& accelerator, bool fail);
  std::vector<std::pair<std::string, std::string>> notifications() const;
  std::vector<std::string> opened_urls() const;
  std::vector<std::string> asset_directories() const;
  void set_save_dialog_answer(std::optional<std::string> path);
  std::vector<SaveDialogSpec> save_dialogs() const;
  void deliver_deep_link(const std::string& url);
  void deliver_second_instance(std::vector<std::string> args);

 private:
  mutable std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::string> plugins_;
  std::function<base::Result<void>()> setup_;
  InvokeHandler invoke_;
  std::function<void(std::vector<std::string>)> second_instance_;
  std::function<void(std::string)> deep_link_;
  std::deque<std::function<void()>> queue_;
  bool fail_posting_ = false;
  bool exit_requested_ = false;
  bool loop_ended_ = false;
  std::optional<int> exit_code_;
  int restarts_ = 0;
  std::thread::id main_thread_;
  std::map<std::string, std::shared_ptr<HeadlessWindow>, std::less<>> windows_;
  std::vector<EmittedEvent> events_;
  std::vector<MenuItem> tray_;
  std::function<void(std::string)> tray_click_;
  std::map<std::string, std::function<void()>> shortcuts_;
  std::map<std::string, bool> failing_shortcuts_;
  std::vector<std::pair<std::string, std::string>> notifications_;
  std::vector<std::string> urls_;
  std::vector<std::string> asset_dirs_;
  std::optional<std::string> save_answer_;
  std::vector<SaveDialogSpec> save_dialogs_;
};

}  // namespace nelvo::shell::headless
