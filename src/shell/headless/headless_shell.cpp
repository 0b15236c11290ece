#include "shell/headless/headless_shell.hpp"

#include <fmt/format.h>

#include <future>

#include "base/panic.hpp"
#include "shell/serve.hpp"

namespace nelvo::shell::headless {
namespace {

std::string size_text(const std::optional<Size>& s) {
  return s ? fmt::format("{}x{}", s->width, s->height) : std::string("none");
}

bool contains(const Rect& r, double x, double y) {
  return x >= r.x && x <= r.x + r.width && y >= r.y && y <= r.y + r.height;
}

}  // namespace

HeadlessWindow::HeadlessWindow(WindowSpec spec, HeadlessShell& shell)
    : shell_(shell),
      spec_(std::move(spec)),
      rect_{spec_.x.value_or(0), spec_.y.value_or(0), spec_.width, spec_.height},
      visible_(spec_.visible),
      on_top_(spec_.always_on_top),
      skip_taskbar_(spec_.skip_taskbar),
      title_(spec_.title),
      min_(spec_.min_size),
      max_(spec_.max_size) {}

bool HeadlessWindow::failing(const std::string& operation) const { return failing_.contains(operation); }

// The common tail of a call: fails when closed or scripted to, else logs it.
base::Result<void> HeadlessWindow::step(const std::string& operation, const std::string& logged) {
  if (closed_) return base::err("window closed");
  {
    std::lock_guard lock(m_);
    if (failing(operation)) return base::err(operation + " refused");
  }
  shell_.record(spec_.label + " " + logged);
  return {};
}

base::Result<void> HeadlessWindow::show() {
  if (auto r = step("show", "show"); !r) return r;
  std::lock_guard lock(m_);
  visible_ = true;
  return {};
}
base::Result<void> HeadlessWindow::hide() {
  if (auto r = step("hide", "hide"); !r) return r;
  std::lock_guard lock(m_);
  visible_ = false;
  focused_ = false;
  return {};
}
base::Result<void> HeadlessWindow::focus() {
  if (auto r = step("focus", "focus"); !r) return r;
  std::lock_guard lock(m_);
  focused_ = true;
  return {};
}
base::Result<void> HeadlessWindow::set_position(int x, int y) {
  if (auto r = step("set_position", fmt::format("position {},{}", x, y)); !r) return r;
  std::lock_guard lock(m_);
  rect_.x = x;
  rect_.y = y;
  return {};
}
base::Result<void> HeadlessWindow::set_size(int width, int height) {
  if (auto r = step("set_size", fmt::format("size {}x{}", width, height)); !r) return r;
  std::lock_guard lock(m_);
  rect_.width = width;
  rect_.height = height;
  return {};
}
base::Result<Rect> HeadlessWindow::geometry() const {
  if (closed_) return base::err("window closed");
  std::lock_guard lock(m_);
  if (failing("geometry")) return base::err("geometry refused");
  return rect_;
}
double HeadlessWindow::scale_factor() const {
  std::lock_guard lock(m_);
  return scale_;
}
bool HeadlessWindow::is_visible() const {
  std::lock_guard lock(m_);
  return visible_ && !closed_;
}
base::Result<void> HeadlessWindow::set_always_on_top(bool on) {
  if (auto r = step("set_always_on_top", fmt::format("on_top {}", on)); !r) return r;
  std::lock_guard lock(m_);
  on_top_ = on;
  return {};
}
base::Result<void> HeadlessWindow::set_click_through(bool on) {
  if (auto r = step("set_click_through", fmt::format("click_through {}", on)); !r) return r;
  std::lock_guard lock(m_);
  click_through_ = on;
  return {};
}
base::Result<void> HeadlessWindow::close() {
  shell_.record(spec_.label + " close");
  closed_ = true;
  std::lock_guard lock(m_);
  visible_ = false;
  return {};
}
base::Result<void> HeadlessWindow::set_title(const std::string& title) {
  if (auto r = step("set_title", "title " + title); !r) return r;
  std::lock_guard lock(m_);
  title_ = title;
  return {};
}
base::Result<void> HeadlessWindow::set_skip_taskbar(bool skip) {
  if (auto r = step("set_skip_taskbar", fmt::format("skip_taskbar {}", skip)); !r) return r;
  std::lock_guard lock(m_);
  skip_taskbar_ = skip;
  return {};
}
base::Result<void> HeadlessWindow::set_visible_on_all_workspaces(bool on) {
  if (auto r = step("set_visible_on_all_workspaces", fmt::format("all_workspaces {}", on)); !r) return r;
  std::lock_guard lock(m_);
  all_workspaces_ = on;
  return {};
}
base::Result<void> HeadlessWindow::center() { return step("center", "center"); }
base::Result<void> HeadlessWindow::set_size_limits(std::optional<Size> min, std::optional<Size> max) {
  if (auto r = step("set_size_limits", "limits " + size_text(min) + "-" + size_text(max)); !r) return r;
  std::lock_guard lock(m_);
  min_ = min;
  max_ = max;
  return {};
}
base::Result<void> HeadlessWindow::minimize() {
  if (auto r = step("minimize", "minimize"); !r) return r;
  std::lock_guard lock(m_);
  minimized_ = true;
  return {};
}
base::Result<void> HeadlessWindow::restore() {
  if (auto r = step("restore", "restore"); !r) return r;
  std::lock_guard lock(m_);
  if (!keep_minimized_) minimized_ = false;
  return {};
}
base::Result<bool> HeadlessWindow::read_visible() const {
  if (closed_) return base::err("window closed");
  std::lock_guard lock(m_);
  if (failing("read_visible")) return base::err("read_visible refused");
  return visible_;
}
base::Result<bool> HeadlessWindow::read_minimized() const {
  if (closed_) return base::err("window closed");
  std::lock_guard lock(m_);
  if (failing("read_minimized")) return base::err("read_minimized refused");
  return minimized_;
}
base::Result<bool> HeadlessWindow::read_mapped() const {
  if (closed_) return base::err("window closed");
  std::lock_guard lock(m_);
  if (failing("read_mapped")) return base::err("read_mapped refused");
  return visible_ && !minimized_ && !never_map_;
}
base::Result<bool> HeadlessWindow::read_click_through() const {
  if (closed_) return base::err("window closed");
  std::lock_guard lock(m_);
  if (failing("read_click_through")) return base::err("read_click_through refused");
  return click_through_;
}
base::Result<std::optional<Monitor>> HeadlessWindow::current_monitor() const {
  Rect r;
  {
    std::lock_guard lock(m_);
    if (failing("current_monitor")) return base::err("current_monitor refused");
    r = rect_;
  }
  auto all = shell_.monitors();
  if (!all) return std::unexpected(all.error());
  for (const auto& m : *all) {
    if (contains(m.geometry, r.x + r.width / 2.0, r.y + r.height / 2.0)) return std::optional(m);
  }
  return std::optional<Monitor>();
}
void HeadlessWindow::set_event_handler(WindowEventHandler handler) {
  std::lock_guard lock(m_);
  handler_ = std::move(handler);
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
bool HeadlessWindow::closed() const { return closed_; }
bool HeadlessWindow::minimized() const {
  std::lock_guard lock(m_);
  return minimized_;
}
bool HeadlessWindow::skip_taskbar() const {
  std::lock_guard lock(m_);
  return skip_taskbar_;
}
bool HeadlessWindow::on_all_workspaces() const {
  std::lock_guard lock(m_);
  return all_workspaces_;
}
std::string HeadlessWindow::title() const {
  std::lock_guard lock(m_);
  return title_;
}
std::optional<Size> HeadlessWindow::min_size() const {
  std::lock_guard lock(m_);
  return min_;
}
std::optional<Size> HeadlessWindow::max_size() const {
  std::lock_guard lock(m_);
  return max_;
}
void HeadlessWindow::fail(const std::string& operation, bool on) {
  std::lock_guard lock(m_);
  if (on) {
    failing_.insert(operation);
  } else {
    failing_.erase(operation);
  }
}
void HeadlessWindow::keep_minimized(bool on) {
  std::lock_guard lock(m_);
  keep_minimized_ = on;
}
void HeadlessWindow::never_map(bool on) {
  std::lock_guard lock(m_);
  never_map_ = on;
}
void HeadlessWindow::set_scale(double scale) {
  std::lock_guard lock(m_);
  scale_ = scale;
}
void HeadlessWindow::set_state(std::optional<Rect> rect, std::optional<bool> minimized) {
  std::lock_guard lock(m_);
  if (rect) rect_ = *rect;
  if (minimized) minimized_ = *minimized;
}
bool HeadlessWindow::deliver(WindowEvent event) {
  WindowEventHandler handler;
  {
    std::lock_guard lock(m_);
    handler = handler_;
  }
  if (handler) handler(event);
  return event.prevent_close;
}

HeadlessShell::HeadlessShell()
    : main_thread_(std::this_thread::get_id()),
      monitors_{Monitor{"screen", {0, 0, 1920, 1080}, {0, 0, 1920, 1080}, 1.0, true}} {}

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
void HeadlessShell::set_deep_link_handler(std::function<void(std::vector<std::string> urls)> handler) {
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
  if (!spec.owner.empty()) {
    auto it = windows_.find(spec.owner);
    if (it == windows_.end() || it->second->closed()) return base::err("no window " + spec.owner + " to stay above");
  }
  auto w = std::make_shared<HeadlessWindow>(spec, *this);
  windows_[spec.label] = w;
  calls_.push_back(spec.label + " create");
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

base::Result<std::vector<Monitor>> HeadlessShell::monitors() const {
  std::lock_guard lock(m_);
  if (fail_monitors_) return base::err("monitors unavailable");
  return monitors_;
}

base::Result<std::optional<Monitor>> HeadlessShell::primary_monitor() const {
  std::lock_guard lock(m_);
  if (fail_monitors_) return base::err("monitors unavailable");
  for (const auto& m : monitors_) {
    if (m.primary) return std::optional(m);
  }
  return std::optional<Monitor>();
}

base::Result<Point> HeadlessShell::cursor_position() const {
  std::lock_guard lock(m_);
  if (fail_monitors_) return base::err("pointer unavailable");
  return cursor_;
}

void HeadlessShell::set_menu_handler(std::function<void(std::string id)> handler) {
  std::lock_guard lock(m_);
  menu_handler_ = std::move(handler);
}

base::Result<void> HeadlessShell::set_tray_menu(const std::vector<MenuItem>& items) {
  std::lock_guard lock(m_);
  if (fail_tray_) return base::err("tray refused the menu");
  tray_ = items;
  calls_.push_back("tray menu");
  return {};
}

base::Result<void> HeadlessShell::popup_menu(std::string_view label, const std::vector<MenuItem>& items) {
  std::lock_guard lock(m_);
  if (fail_popup_) return base::err("popup refused");
  auto it = windows_.find(label);
  if (it == windows_.end() || it->second->closed()) return base::err("no window " + std::string(label));
  popups_.emplace_back(std::string(label), items);
  calls_.push_back("popup " + std::string(label));
  return {};
}

base::Result<void> HeadlessShell::register_shortcut(const std::string& accelerator, ShortcutHandler handler) {
  std::lock_guard lock(m_);
  if (failing_shortcuts_[accelerator]) return base::err("shortcut " + accelerator + " is taken by another program");
  if (shortcuts_.contains(accelerator)) return base::err("shortcut " + accelerator + " is already registered");
  shortcuts_[accelerator] = std::move(handler);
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
  if (fail_open_url_) return base::err("no program opens " + url);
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

bool HeadlessShell::wait_job(std::chrono::milliseconds timeout) {
  std::unique_lock lock(m_);
  return cv_.wait_for(lock, timeout, [&] { return !queue_.empty(); });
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

std::vector<std::string> HeadlessShell::calls() const {
  std::lock_guard lock(m_);
  return calls_;
}

void HeadlessShell::clear_calls() {
  std::lock_guard lock(m_);
  calls_.clear();
}

void HeadlessShell::record(std::string call) {
  std::lock_guard lock(m_);
  calls_.push_back(std::move(call));
}

void HeadlessShell::set_monitors(std::vector<Monitor> monitors) {
  std::lock_guard lock(m_);
  monitors_ = std::move(monitors);
}

void HeadlessShell::set_fail_monitors(bool fail) {
  std::lock_guard lock(m_);
  fail_monitors_ = fail;
}

void HeadlessShell::set_cursor(Point p) {
  std::lock_guard lock(m_);
  cursor_ = p;
}

std::vector<MenuItem> HeadlessShell::tray_menu() const {
  std::lock_guard lock(m_);
  return tray_;
}

void HeadlessShell::set_fail_tray(bool fail) {
  std::lock_guard lock(m_);
  fail_tray_ = fail;
}

void HeadlessShell::set_fail_popup(bool fail) {
  std::lock_guard lock(m_);
  fail_popup_ = fail;
}

void HeadlessShell::click_menu(const std::string& id) {
  std::function<void(std::string)> handler;
  {
    std::lock_guard lock(m_);
    handler = menu_handler_;
  }
  if (handler) handler(id);
}

std::vector<std::pair<std::string, std::vector<MenuItem>>> HeadlessShell::popups() const {
  std::lock_guard lock(m_);
  return popups_;
}

std::vector<std::string> HeadlessShell::shortcuts() const {
  std::lock_guard lock(m_);
  std::vector<std::string> out;
  for (const auto& [acc, fn] : shortcuts_) out.push_back(acc);
  return out;
}

bool HeadlessShell::shortcut_event(const std::string& accelerator, ShortcutState state) {
  ShortcutHandler fn;
  {
    std::lock_guard lock(m_);
    auto it = shortcuts_.find(accelerator);
    if (it == shortcuts_.end()) return false;
    fn = it->second;
  }
  fn(state);
  return true;
}

bool HeadlessShell::press_shortcut(const std::string& accelerator) {
  return shortcut_event(accelerator, ShortcutState::Pressed);
}

bool HeadlessShell::release_shortcut(const std::string& accelerator) {
  return shortcut_event(accelerator, ShortcutState::Released);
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

void HeadlessShell::set_fail_open_url(bool fail) {
  std::lock_guard lock(m_);
  fail_open_url_ = fail;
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

void HeadlessShell::deliver_deep_links(std::vector<std::string> urls) {
  std::function<void(std::vector<std::string>)> fn;
  {
    std::lock_guard lock(m_);
    fn = deep_link_;
  }
  if (fn) fn(std::move(urls));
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
