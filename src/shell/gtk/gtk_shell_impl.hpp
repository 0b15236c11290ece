#pragma once
// The GTK shell's inside, shared by its source files: the shell state and the
// window handle. GTK and WebKit only; X11 stays in the sources.
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <condition_variable>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "shell/gtk/bridge_messages.hpp"
#include "base/crypto.hpp"
#include "base/panic.hpp"
#include "base/runtime.hpp"
#include "shell/gtk/gtk_shell.hpp"
#include "shell/gtk/single_instance.hpp"
#include "shell/serve.hpp"

namespace nelvo::shell::gtk {

inline constexpr auto kMainWait = std::chrono::seconds(10);

class GtkWindowHandle;

// The page script that hands an event (its payload as JSON text) to the shim's listeners.
inline std::string dispatch_script(std::string_view event, std::string_view payload_json) {
  std::string script = "window.__ORLENDO_INTERNAL__&&window.__ORLENDO_INTERNAL__.dispatch(";
  script += Json(std::string(event)).dump();
  script += ',';
  script += payload_json;
  script += ')';
  return script;
}

// Main thread: runs `body` as the body of an async function in the view's page
// (its main frame, the page's own world); `done` gets its value, on the main thread.
void run_in_page(WebKitWebView* view, const std::string& body, std::function<void(base::Result<Json>)> done);

// Whether a webview shows one of the program's own pages.
inline bool is_own_page(const char* uri) {
  std::string prefix = std::string(kPageScheme) + "://";
  return uri && std::string_view(uri).starts_with(prefix);
}

struct GtkShell::Impl : std::enable_shared_from_this<GtkShell::Impl> {
  GtkShellOptions options;
  std::thread::id main_thread = std::this_thread::get_id();
  std::string key = base::crypto::random_hex(16);

  mutable std::mutex m;
  std::shared_ptr<const Context> context;
  std::unique_ptr<AssetScope> scope;
  std::vector<std::string> allowed_dirs;
  std::vector<std::string> plugins;
  std::function<base::Result<void>()> setup;
  InvokeHandler invoke;
  std::function<void(std::vector<std::string>)> second_instance;
  std::function<void(std::vector<std::string>)> deep_link;
  std::vector<std::string> current_links;
  std::map<std::string, std::shared_ptr<GtkWindowHandle>, std::less<>> windows;
  std::vector<std::string> window_order;

  // Cancelled once the loop has ended: nothing is posted after it, queued jobs
  // are dropped and every worker's wait for the main thread ends at once.
  base::CancellationToken loop_ended;
  std::atomic<bool> quit_posted{false};
  std::optional<int> exit_code;
  bool restart_requested = false;
  std::exception_ptr held;

  WebKitWebContext* web = nullptr;
  // Main thread: a view of no window that starts the web process while the
  // program sets itself up; dropped once a window's page holds the process.
  WebKitWebView* engine_view = nullptr;
  InstanceGuard guard;

  AppIndicator* tray = nullptr;
  std::function<void(std::string)> menu_handler;

  struct Grab {
    unsigned modifiers;
    int keycode;
    ShortcutHandler handler;
    bool down = false;  // pressed and not yet released
  };
  std::map<std::string, Grab> shortcuts;  // by canonical accelerator
  bool filter_installed = false;

  // Runs a callback from GTK; an escaping exception ends the loop and is raised
  // again once run() has left it.
  void guarded(const std::function<void()>& fn) {
    try {
      fn();
    } catch (...) {
      auto error = std::current_exception();
      base::report_escaped(error);
      {
        std::lock_guard lock(m);
        if (!held) held = error;
        if (!exit_code) exit_code = 101;
      }
      if (gtk_main_level() > 0) gtk_main_quit();
    }
  }

  bool on_main() const { return std::this_thread::get_id() == main_thread; }

  base::Result<void> post(std::function<void()> fn) {
    if (loop_ended.is_cancelled()) return base::err("main thread unavailable");
    // A job left queued when its shell has gone (another shell may run the
    // loop later in the same process) is dropped.
    struct Job {
      std::weak_ptr<Impl> impl;
      std::function<void()> fn;
    };
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer p) -> gboolean {
          auto* job = static_cast<Job*>(p);
          if (auto impl = job->impl.lock(); impl && !impl->loop_ended.is_cancelled()) impl->guarded(job->fn);
          return G_SOURCE_REMOVE;
        },
        new Job{weak_from_this(), std::move(fn)}, [](gpointer p) { delete static_cast<Job*>(p); });
    return {};
  }

  // Runs `fn` on the main thread and waits for its result (never called on it
  // while holding a lock the main thread takes).
  template <class T>
  base::Result<T> on_main_sync(std::function<base::Result<T>()> fn) {
    if (on_main()) return fn();
    auto [answer, answered] = base::channel<base::Result<T>>(1);
    auto posted = post([answer, fn = std::move(fn)]() mutable { (void)answer.try_send(fn()); });
    if (!posted) return std::unexpected(posted.error());
    return await_main(answered, kMainWait, "the main thread did not answer");
  }

  // A worker's wait for what main-thread work sends back: at most `timeout`
  // (without one, until it comes), and never past the end of the loop.
  template <class T>
  base::Result<T> await_main(base::Receiver<base::Result<T>>& answered, std::optional<base::Duration> timeout,
                             const std::string& late) const {
    auto got = timeout ? answered.recv_for(*timeout, loop_ended) : answered.recv(loop_ended);
    if (!got) got = answered.try_recv();  // sent just as the loop ended
    if (got) return std::move(*got);
    if (loop_ended.is_cancelled()) return base::err("the program is closing");
    return base::err(late);
  }

  std::shared_ptr<GtkWindowHandle> find(std::string_view label) const {
    std::lock_guard lock(m);
    auto it = windows.find(label);
    return it == windows.end() ? nullptr : it->second;
  }

  // Main thread: whether the pages can show the desktop through their cards:
  // the screen composites and every window that asked for WebKit's compositor has it.
  bool pages_composited() const;
  // Main thread: tells every page when that changes, from the first window on.
  void follow_screen();
  bool screen_followed = false;

  void ensure_web_context();
  // Main thread: starts the web process before the first window asks for it.
  void start_engine();
  void release_engine_view();
  // Main thread: a page's call, answered once through its user message.
  void on_message(GtkWindowHandle& window, WebKitUserMessage* call);
  base::Result<Json> shell_operation(GtkWindowHandle& window, const std::string& op, const Json& args);
  void serve_page_request(WebKitURISchemeRequest* request);
  void serve_asset_request(WebKitURISchemeRequest* request);
  void evaluate(std::string_view label, const std::string& script);

  // Main thread: the monitors, RandR's names and order with GDK's work areas and scales.
  base::Result<std::vector<Monitor>> monitor_list();
  // Main thread: a GTK menu of the items; accelerators go into `accels`.
  GtkWidget* build_menu(const std::vector<MenuItem>& items, GtkAccelGroup* accels);
  void menu_clicked(const std::string& id);

  void deliver_arguments(const std::vector<std::string>& args, bool from_second_instance);
  void write_deep_link_entry();
  // Ungrabs every shortcut and removes the key filter (at shutdown).
  void release_shortcuts();
};

class GtkWindowHandle final : public Window, public std::enable_shared_from_this<GtkWindowHandle> {
 public:
  GtkWindowHandle(GtkShell::Impl& shell, std::string label) : shell_(shell), label_(std::move(label)) {}

  // A rounded rectangle in CSS pixels.
  struct Card {
    double x = 0, y = 0, width = 0, height = 0, radius = 0;
  };

  const std::string& label() const override { return label_; }

  base::Result<void> show() override {
    return on_widget([](GtkWindowHandle& w) {
      w.show_when_drawn();
      return base::Result<void>{};
    });
  }
  base::Result<void> hide() override {
    return on_widget([](GtkWindowHandle& w) {
      w.cancel_map();
      w.end_unseen();
      gtk_widget_hide(w.window);
      return base::Result<void>{};
    });
  }
  // Presenting a hidden window shows it: the same road as show().
  base::Result<void> focus() override {
    return on_widget([](GtkWindowHandle& w) {
      w.show_when_drawn();
      return base::Result<void>{};
    });
  }
  base::Result<void> set_position(int x, int y) override {
    return on_widget([x, y](GtkWindowHandle& w) {
      double s = w.scale();
      gtk_window_move(GTK_WINDOW(w.window), static_cast<int>(x / s), static_cast<int>(y / s));
      return base::Result<void>{};
    });
  }
  base::Result<void> set_size(int width, int height) override {
    return on_widget([width, height](GtkWindowHandle& w) {
      double s = w.scale();
      int lw = std::max(1, static_cast<int>(width / s)), lh = std::max(1, static_cast<int>(height / s));
      if (!gtk_window_get_resizable(GTK_WINDOW(w.window))) gtk_widget_set_size_request(w.window, lw, lh);
      gtk_window_resize(GTK_WINDOW(w.window), lw, lh);
      // The X server applies the size later; until then the request is the answer.
      w.requested_size = {lw, lh};
      return base::Result<void>{};
    });
  }
  base::Result<Rect> geometry() const override {
    return const_cast<GtkWindowHandle*>(this)->on_widget([](GtkWindowHandle& w) {
      int x = 0, y = 0, width = 0, height = 0;
      gtk_window_get_position(GTK_WINDOW(w.window), &x, &y);
      gtk_window_get_size(GTK_WINDOW(w.window), &width, &height);
      if (w.requested_size) std::tie(width, height) = *w.requested_size;
      double s = w.scale();
      return base::Result<Rect>(Rect{static_cast<int>(x * s), static_cast<int>(y * s), static_cast<int>(width * s),
                                     static_cast<int>(height * s)});
    });
  }
  double scale_factor() const override {
    auto r = const_cast<GtkWindowHandle*>(this)->on_widget(
        [](GtkWindowHandle& w) { return base::Result<double>(w.scale()); });
    return r ? *r : 1.0;
  }
  bool is_visible() const override {
    auto r = const_cast<GtkWindowHandle*>(this)->on_widget(
        [](GtkWindowHandle& w) { return base::Result<bool>(w.shown()); });
    return r && *r;
  }
  base::Result<void> set_always_on_top(bool on) override {
    return on_widget([on](GtkWindowHandle& w) {
      gtk_window_set_keep_above(GTK_WINDOW(w.window), on);
      return base::Result<void>{};
    });
  }
  // An empty input shape lets clicks fall through to the window below.
  base::Result<void> set_click_through(bool on) override {
    return on_widget([on](GtkWindowHandle& w) {
      w.click_through = on;
      w.apply_shape();
      return base::Result<void>{};
    });
  }
  base::Result<void> close() override {
    return on_widget([](GtkWindowHandle& w) {
      gtk_widget_destroy(w.window);
      return base::Result<void>{};
    });
  }
  base::Result<void> set_title(const std::string& title) override {
    return on_widget([title](GtkWindowHandle& w) {
      gtk_window_set_title(GTK_WINDOW(w.window), title.c_str());
      return base::Result<void>{};
    });
  }
  base::Result<void> set_skip_taskbar(bool skip) override {
    return on_widget([skip](GtkWindowHandle& w) {
      gtk_window_set_skip_taskbar_hint(GTK_WINDOW(w.window), skip);
      gtk_window_set_skip_pager_hint(GTK_WINDOW(w.window), skip);
      return base::Result<void>{};
    });
  }
  base::Result<void> set_visible_on_all_workspaces(bool on) override {
    return on_widget([on](GtkWindowHandle& w) {
      if (on) {
        gtk_window_stick(GTK_WINDOW(w.window));
      } else {
        gtk_window_unstick(GTK_WINDOW(w.window));
      }
      return base::Result<void>{};
    });
  }
  base::Result<void> minimize() override {
    return on_widget([](GtkWindowHandle& w) {
      gtk_window_iconify(GTK_WINDOW(w.window));
      return base::Result<void>{};
    });
  }
  base::Result<void> restore() override {
    return on_widget([](GtkWindowHandle& w) {
      w.expect_confirmation();
      gtk_window_deiconify(GTK_WINDOW(w.window));
      return base::Result<void>{};
    });
  }
  base::Result<void> center() override;
  base::Result<void> set_size_limits(std::optional<Size> min, std::optional<Size> max) override;
  base::Result<bool> read_visible() const override;
  base::Result<bool> read_minimized() const override;
  base::Result<bool> read_mapped() const override;
  base::Result<bool> read_click_through() const override;
  base::Result<std::optional<Monitor>> current_monitor() const override;
  void set_event_handler(WindowEventHandler handler) override {
    std::lock_guard lock(state_m);
    event_handler = std::move(handler);
  }
  base::Result<void> map_unseen() override;
  bool mapped_unseen() const override {
    std::lock_guard lock(state_m);
    return unseen;
  }

  // Main thread: hands an event to the program's handler; true when it asked to keep the window.
  bool deliver(WindowEvent event);
  // Main thread: the window system applies a map or deiconify later; reads wait for it.
  void expect_confirmation() {
    std::lock_guard lock(state_m);
    confirm_until = std::chrono::steady_clock::now() + kConfirmWait;
    state_cv.notify_all();
  }
  // Main thread: while the map waits for the page, reads of the mapped state
  // wait too, until the map (the limit's timer may fire late on a busy loop;
  // past the main thread's own bound a read gives up).
  void expect_page(bool waiting) {
    std::lock_guard lock(state_m);
    page_until = waiting ? std::chrono::steady_clock::now() + kMapWait + kMainWait
                         : std::chrono::steady_clock::time_point{};
    state_cv.notify_all();
  }

  // Main thread: shows the window; one whose page has not drawn yet maps once it has.
  void show_when_drawn();
  // Main thread: maps the window now.
  void map_now();
  // Main thread: a hide drops the map that waits.
  void cancel_map();
  // Main thread: the page has mounted its view (or failed to load): a map that waits for it goes ahead.
  void page_ready();
  // Main thread: whether the page says it has mounted its view; watched after each load.
  void watch_mount();
  // Main thread: shown, or to be shown once its page has drawn.
  bool shown() const { return (gtk_widget_get_visible(window) && !unseen) || map_wait != 0; }
  // Main thread: a window mapped unseen made opaque again, with its input and
  // its focus on map; nothing for any other.
  void end_unseen();
  // Main thread: from the map, unmap and state events.
  void set_state(std::optional<bool> is_mapped, std::optional<bool> is_iconified) {
    std::lock_guard lock(state_m);
    if (is_mapped) mapped = *is_mapped;
    if (is_iconified) iconified = *is_iconified;
    state_cv.notify_all();
  }
  // Ends the waits of await_confirmation once the loop has ended.
  void wake() const {
    std::lock_guard lock(state_m);
    state_cv.notify_all();
  }
  // Off the main thread: waits (bounded) until a pending map or deiconify
  // shows; with `page`, through a map that waits for the page too.
  void await_confirmation(bool page = false) const;

  double scale() const { return window ? std::max(1, gtk_widget_get_scale_factor(window)) : 1.0; }

  // Main thread: the window's X shape, bounding and input, from its card and
  // its click-through (windows.cpp).
  void apply_shape();
  // Main thread: the view's background for the screen as it is now (windows.cpp).
  void apply_background();
  // Main thread: whether the bounding shape follows the card: where the view
  // draws without WebKit's compositor or the screen does not composite, what
  // lies outside the card would show as the view's background.
  bool shaped() const;
  // Main thread: the card the page reports (nothing: it draws none), and its colour when given.
  void set_card(std::optional<Card> next, std::optional<GdkRGBA> colour);

  // Runs `fn` once the page has loaded (at once when it has).
  void when_loaded(std::function<void()> fn) {
    if (loaded) {
      fn();
    } else {
      pending.push_back(std::move(fn));
      load_page();
    }
  }

  // Main thread: starts the page's load if it was waiting.
  void load_page();

  template <class F>
  auto on_widget(F fn) -> decltype(fn(*this)) {
    using R = decltype(fn(*this));
    using T = typename R::value_type;
    return shell_.on_main_sync<T>([this, fn]() -> R {
      if (!window) return std::unexpected(std::string("window closed"));
      return fn(*this);
    });
  }

  GtkShell::Impl& shell_;
  std::string label_;
  GtkWidget* window = nullptr;  // main thread only; null once destroyed
  WebKitWebView* view = nullptr;
  bool click_through = false;
  // The card the page draws inside its transparent stage, in CSS pixels, as
  // the page last reported it; nothing for a page that paints the whole window.
  std::optional<Card> card;
  std::optional<GdkRGBA> surface;  // the card's own colour, the view's background without a compositor
  bool transparent = false;        // WindowSpec::transparent
  bool wants_compositor = false;   // WindowSpec::compositor
  bool accelerated = false;        // drawn with WebKit's compositor (fixed when the window is built)
  std::optional<std::pair<int, int>> requested_size;  // logical pixels, until configured
  bool loaded = false;
  std::string waiting_page;  // the page's address while its load waits (WindowSpec::page_waits)
  bool page_waits = false;   // WindowSpec::page_waits
  bool mounted = false;      // the page has mounted its view, or its load failed
  guint map_wait = 0;        // the limit's timer while the map waits for the page
  bool user_closed = false;
  std::vector<std::function<void()>> pending;
  Rect last_rect;  // physical; tells a move from a resize

  static constexpr auto kConfirmWait = std::chrono::milliseconds(500);
  // How long a map waits for the page at most: then the window shows anyway.
  static constexpr auto kMapWait = std::chrono::milliseconds(4000);
  mutable std::mutex state_m;
  mutable std::condition_variable state_cv;
  WindowEventHandler event_handler;
  bool mapped = false;
  bool iconified = false;
  // Mapped by map_unseen() and not shown since (written on the main thread).
  bool unseen = false;
  bool focus_on_map = true;  // what the window asked for, kept while unseen
  std::chrono::steady_clock::time_point confirm_until;
  std::chrono::steady_clock::time_point page_until;
};

// Talks to the notification service; blocks, so never on the main thread.
base::Result<void> show_notification(const std::string& app, const std::string& title, const std::string& body);

}  // namespace nelvo::shell::gtk
