#include "shell/headless/headless_shell.hpp"

#include <future>

#include "base/panic.hpp"
#include "shell/serve.hpp"

namespace nelvo::shell::headless {

HeadlessWindow::HeadlessWindow(WindowSpec spec)
    : spec_(std::move(spec)),
      rect_{spec_.x.value_or(0), spec_.y.value_or(0), spec_.width, spec_.height},
      visible_(spec_.visible),
      on_top_(spec_.always_on_top) {}

base::Result<void> HeadlessWindow::show() {
  std::lock_guard lock(m_);
  if (closed_) return base::err("window closed");
  visible_ = true;
  return {};
}
base::Result<void> HeadlessWindow::hide() {
  std::lock_guard lock(m_);
  if (closed_) return base::err("window closed");
  visible_ = false;
  focused_ = false;
  return {};
}
base::Result<void> HeadlessWindow::focus() {
  std::lock_guard lock(m_);
  if (closed_) return base::err("window closed");
  focused_ = true;
  return {};
}
base::Result<void> HeadlessWindow::set_position(int x, int y) {
  std::lock_guard lock(m_);
  if (closed_) return base::err("window closed");
  rect_.x = x;
  rect_.y = y;
  return {};
}
base::Result<void> HeadlessWindow::set_size(int width, int height) {
  std::lock_guard lock(m_);
  if (closed_) return base::err("window closed");
  rect_.width = width;
  rect_.height = height;
  return {};
}
base::Result<Rect> HeadlessWindow::geometry() const {
  std::lock_guard lock(m_);
  if (closed_) return base::err("window closed");
  return rect_;
}
bool HeadlessWindow::is_visible() const {
  std::lock_guard lock(m_);
  return visible_ && !closed_;
}
base::Result<void> HeadlessWindow::set_always_on_top(bool on) {
  std::lock_guard lock(m_);
  on_top_ = on;
  return {};
}
base::Result<void> HeadlessWindow::set_click_through(bool on) {
  std::lock_guard lock(m_);
  click_through_ = on;
  return {};
}
base::Result<void> HeadlessWindow::close() {
  std::lock_guard lock(m_);
  closed_ = true;
  visible_ = false;
  return {};
}
bool HeadlessWindow::click_through() const {
  std::lock_guard lock(m_);
  return click_through_;
}
bool HeadlessWindow::always_on_top() const {
  std::lock_guard lock(m_);
  return on_top_;
}
bool HeadlessWindow::focused() const {
  std::lock_guard lock(m_);
  return focused_;
}
bool HeadlessWindow::closed() const {
  std::lock_guard lock(m_);
  return closed_;
}

HeadlessShell::HeadlessShell() : main_thread_(std::this_thread::get_id()) {}

void HeadlessShell::register_plugin(std::string name) {
  std::lock_guard lock(m_);
  plugins_.push_back(std::move(name));
}
std::vector<std::string> HeadlessShell::plugins() const {
  std::lock_guard lock(m_);
  return plugins_;
}
void HeadlessShell::set_setup(std::function<base::Result<void>()> setup) {
  std::lock_guard lock(m_);
  setup_ = std::move(setup);
}
void HeadlessShell::set_invoke_handler(InvokeHandler handler) {
  std::lock_guard lock(m_);
  invoke_ = std::move(handler);
}
void HeadlessShell::set_second_instance_handler(std::function<void(std::vector<std::string>)> handler) {
  std::lock_guard lock(m_);
  second_instance_ = std::move(handler);
}
void HeadlessShell::set_deep_link_handler(std::function<void(std::string url)> handler) {
  std::lock_guard lock(m_);
  deep_link_ = std::move(handler);
}

int HeadlessShell::run(std::function<void(RunEvent)> on_event) {
  std::function<base::Result<void>()> setup;
  {
    std::lock_guard lock(m_);
    main_thread_ = std::this_thread::get_id();
    setup = setup_;
  }
  if (on_event) on_event(RunEvent::Ready);
  if (setup) {
    if (auto r = setup(); !r) base::panic("Failed to setup app: " + r.error());
  }
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(m_);
      cv_.wait(lock, [&] { return exit_requested_ || !queue_.empty(); });
      if (queue_.empty()) break;
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    job();
  }
  if (on_event) {
    on_event(RunEvent::ExitRequested);
    on_event(RunEvent::Exit);
  }
  std::lock_guard lock(m_);
  loop_ended_ = true;
  return exit_code_.value_or(0);
}

void HeadlessShell::exit(int code) {
  std::lock_guard lock(m_);
  if (!exit_code_) exit_code_ = code;
  exit_requested_ = true;
  cv_.notify_all();
}

void HeadlessShell::restart() {
  std::lock_guard lock(m_);
  ++restarts_;
  if (!exit_code_) exit_code_ = 0;
  exit_requested_ = true;
  cv_.notify_all();
}

base::Result<void> HeadlessShell::run_on_main(std::function<void()> fn) {
  std::lock_guard lock(m_);
  if (fail_posting_) return base::err("main thread unavailable");
  if (loop_ended_) return base::err("event loop has ended");
  queue_.push_back(std::move(fn));
  cv_.notify_all();
  return {};
}

bool HeadlessShell::on_main_thread() const {
  std::lock_guard lock(m_);
  return std::this_thread::get_id() == main_thread_;
}

base::Result<std::shared_ptr<Window>> HeadlessShell::create_window(const WindowSpec& spec) {
  std::lock_guard lock(m_);
  if (spec.label.empty()) return base::err("a window needs a label");
  if (auto it = windows_.find(spec.label); it != windows_.end() && !it->second->closed()) {
    return base::err("a window labelled " + spec.label + " already exists");
  }
  auto w = std::make_shared<HeadlessWindow>(spec);
  windows_[spec.label] = w;
  return std::shared_ptr<Window>(w);
}

std::shared_ptr<Window> HeadlessShell::window(std::string_view label) const {
  std::lock_guard lock(m_);
  auto it = windows_.find(label);
  if (it == windows_.end() || it->second->closed()) return nullptr;
  return it->second;
}

std::vector<std::string> HeadlessShell::window_labels() const {
  std::lock_guard lock(m_);
  std::vector<std::string> out;
  for (const auto& [label, w] : windows_) {
    if (!w->closed()) out.push_back(label);
  }
  return out;
}

base::Result<void> HeadlessShell::emit(std::string_view event, const Json& payload) {
  std::lock_guard lock(m_);
  events_.push_back({"", std::string(event), payload, ""});
  cv_.notify_all();
  return {};
}

base::Result<void> HeadlessShell::emit_json_text(std::string_view event, const std::string& payload) {
  return emit_json_text_to("", event, payload);
}

base::Result<void> HeadlessShell::emit_json_text_to(std::string_view label, std::string_view event,
                                                    const std::string& payload) {
  // Parsed only so that tests can read it; the text is what a page would get.
  auto parsed = Json::parse(payload, nullptr, false);
  if (parsed.is_discarded()) return base::err("event payload is not JSON");
  std::lock_guard lock(m_);
  events_.push_back({std::string(label), std::string(event), std::move(parsed), payload});
  cv_.notify_all();
  return {};
}

base::Result<void> HeadlessShell::emit_to(std::string_view label, std::string_view event, const Json& payload) {
  std::lock_guard lock(m_);
  events_.push_back({std::string(label), std::string(event), payload, ""});
  cv_.notify_all();
  return {};
}

base::Result<void> HeadlessShell::set_tray_menu(const std::vector<MenuItem>& items, std::function<void(std::string id)> on_click) {
  std::lock_guard lock(m_);
  tray_ = items;
  tray_click_ = std::move(on_click);
  return {};
}

base::Result<void> HeadlessShell::register_shortcut(const std::string& accelerator, std::function<void()> on_press) {
  std::lock_guard lock(m_);
  if (failing_shortcuts_[accelerator]) return base::err("shortcut " + accelerator + " is taken by another program");
  if (shortcuts_.contains(accelerator)) return base::err("shortcut " + accelerator + " is already registered");
  shortcuts_[accelerator] = std::move(on_press);
  return {};
}

base::Result<void> HeadlessShell::unregister_shortcut(const std::string& accelerator) {
  std::lock_guard lock(m_);
  if (!shortcuts_.erase(accelerator)) return base::err("shortcut " + accelerator + " is not registered");
  return {};
}

base::Result<void> HeadlessShell::notify(const std::string& title, const std::string& body) {
  std::lock_guard lock(m_);
  notifications_.emplace_back(title, body);
  return {};
}

base::Result<void> HeadlessShell::open_url(const std::string& url) {
  std::lock_guard lock(m_);
  urls_.push_back(url);
  return {};
}

base::Result<void> HeadlessShell::allow_asset_directory(const std::string& dir) {
  // The same rules as the real scope, so a folder it would refuse fails here too.
  if (auto r = AssetScope({}, {}, "/").allow_directory(dir); !r) return r;
  std::lock_guard lock(m_);
  asset_dirs_.push_back(dir);
  return {};
}

base::Result<std::optional<std::string>> HeadlessShell::save_dialog(const SaveDialogSpec& spec) {
  std::lock_guard lock(m_);
  save_dialogs_.push_back(spec);
  return save_answer_;
}

size_t HeadlessShell::drain() {
  size_t ran = 0;
  for (;;) {
    std::function<void()> job;
    {
      std::lock_guard lock(m_);
      if (queue_.empty()) return ran;
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    job();
    ++ran;
  }
}

void HeadlessShell::set_fail_posting(bool fail) {
  std::lock_guard lock(m_);
  fail_posting_ = fail;
}

base::Result<Json> HeadlessShell::invoke(const std::string& label, const std::string& command, Json args,
                                         std::optional<std::vector<uint8_t>> bytes) {
  InvokeHandler handler;
  {
    std::lock_guard lock(m_);
    handler = invoke_;
  }
  if (!handler) return base::err("Command " + command + " not found");
  auto promise = std::make_shared<std::promise<base::Result<Json>>>();
  auto future = promise->get_future();
  auto replied = std::make_shared<std::once_flag>();
  handler(InvokeRequest{label, command, std::move(args), std::move(bytes)},
          [promise, replied](base::Result<Json> r) { std::call_once(*replied, [&] { promise->set_value(std::move(r)); }); });
  return future.get();
}

std::vector<EmittedEvent> HeadlessShell::events() const {
  std::lock_guard lock(m_);
  return events_;
}

std::vector<EmittedEvent> HeadlessShell::events_named(std::string_view event) const {
  std::lock_guard lock(m_);
  std::vector<EmittedEvent> out;
  for (const auto& e : events_) {
    if (e.event == event) out.push_back(e);
  }
  return out;
}

void HeadlessShell::clear_events() {
  std::lock_guard lock(m_);
  events_.clear();
}

std::optional<EmittedEvent> HeadlessShell::wait_event(std::string_view event, std::chrono::milliseconds timeout) {
  std::unique_lock lock(m_);
  std::optional<EmittedEvent> found;
  cv_.wait_for(lock, timeout, [&] {
    for (const auto& e : events_) {
      if (e.event == event) {
        found = e;
        return true;
      }
    }
    return false;
  });
  return found;
}

std::optional<int> HeadlessShell::exit_code() const {
  std::lock_guard lock(m_);
  return exit_code_;
}

int HeadlessShell::restarts() const {
  std::lock_guard lock(m_);
  return restarts_;
}

std::vector<MenuItem> HeadlessShell::tray_menu() const {
  std::lock_guard lock(m_);
  return tray_;
}

void HeadlessShell::click_tray(const std::string& id) {
  std::function<void(std::string)> click;
  {
    std::lock_guard lock(m_);
    click = tray_click_;
  }
  if (click) click(id);
}

std::vector<std::string> HeadlessShell::shortcuts() const {
  std::lock_guard lock(m_);
  std::vector<std::string> out;
  for (const auto& [acc, fn] : shortcuts_) out.push_back(acc);
  return out;
}

bool HeadlessShell::press_shortcut(const std::string& accelerator) {
  std::function<void()> fn;
  {
    std::lock_guard lock(m_);
    auto it = shortcuts_.find(accelerator);
    if (it == shortcuts_.end()) return false;
    fn = it->second;
  }
  fn();
  return true;
}

void HeadlessShell::set_fail_shortcut(const std::string& accelerator, bool fail) {
  std::lock_guard lock(m_);
  failing_shortcuts_[accelerator] = fail;
}

std::vector<std::pair<std::string, std::string>> HeadlessShell::notifications() const {
  std::lock_guard lock(m_);
  return notifications_;
}

std::vector<std::string> HeadlessShell::opened_urls() const {
  std::lock_guard lock(m_);
  return urls_;
}

std::vector<std::string> HeadlessShell::asset_directories() const {
  std::lock_guard lock(m_);
  return asset_dirs_;
}

std::vector<SaveDialogSpec> HeadlessShell::save_dialogs() const {
  std::lock_guard lock(m_);
  return save_dialogs_;
}

void HeadlessShell::set_save_dialog_answer(std::optional<std::string> path) {
  std::lock_guard lock(m_);
  save_answer_ = std::move(path);
}

void HeadlessShell::deliver_deep_link(const std::string& url) {
  std::function<void(std::string)> fn;
  {
    std::lock_guard lock(m_);
    fn = deep_link_;
  }
  if (fn) fn(url);
}

void HeadlessShell::deliver_second_instance(std::vector<std::string> args) {
  std::function<void(std::vector<std::string>)> fn;
  {
    std::lock_guard lock(m_);
    fn = second_instance_;
  }
  if (fn) fn(std::move(args));
}

}  // namespace nelvo::shell::headless
