#pragma once
// The desktop webview shell: windows by label, the page bridge (commands in,
// events out), the main-thread queue, tray, shortcuts, deep links and the rest
// of the desktop facilities the program asks of it.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace nelvo::shell {

using Json = nlohmann::ordered_json;

struct Rect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool operator==(const Rect&) const = default;
};

struct Size {
  int width = 0;
  int height = 0;
  bool operator==(const Size&) const = default;
};

struct Point {
  double x = 0;
  double y = 0;
  bool operator==(const Point&) const = default;
};

// One display as the window system lists it, in physical pixels.
struct Monitor {
  std::string name;  // the X server's (RandR) monitor name
  Rect geometry;
  Rect work_area;  // the monitor minus panels and docks
  double scale = 1.0;
  bool primary = false;
  bool operator==(const Monitor&) const = default;
};

struct WindowSpec {
  std::string label;
  std::string title;
  std::string url;  // page path inside the embedded assets, e.g. "index.html?view=bar"
  int width = 800;  // physical pixels
  int height = 600;
  std::optional<int> x;  // centred when absent
  std::optional<int> y;
  bool decorations = true;
  bool transparent = false;
  // A transparent window whose page changes what it draws: where the screen
  // composites, drawn with WebKit's compositor (the engine's own drawing
  // keeps what turns transparent), at the cost of the compositor's memory.
  bool compositor = false;
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool focus = true;
  bool visible = true;
  bool resizable = true;
  std::string background;  // "#rrggbbaa" or empty
  // Limits of the window's size (physical pixels); also what the window
  // manager lets the user do.
  std::optional<Size> min_size;
  std::optional<Size> max_size;
  // The label of the window this one stays above (its owner); empty for none.
  std::string owner;
  // The first click on the inactive window reaches the page (X11 delivers it anyway).
  bool accept_first_mouse = false;
  // A window built hidden that may never show in this run: its page loads
  // only when the window is shown or a script waits for it, so it neither
  // stands on the first page's road nor holds memory it may never use.
  bool page_waits = false;
};

// PageFailed: the window's page failed to load and will draw nothing more.
enum class WindowEventKind { Moved, Resized, Focused, CloseRequested, PageFailed };

// Delivered on the main thread.
struct WindowEvent {
  WindowEventKind kind = WindowEventKind::Moved;
  Rect rect;              // Moved, Resized: the outer rectangle after the change
  bool focused = false;   // Focused: gained (true) or lost (false)
  bool prevent_close = false;  // CloseRequested: the handler keeps the window open
};
using WindowEventHandler = std::function<void(WindowEvent&)>;

class Window {
 public:
  virtual ~Window() = default;
  virtual const std::string& label() const = 0;
  virtual base::Result<void> show() = 0;
  virtual base::Result<void> hide() = 0;
  virtual base::Result<void> focus() = 0;
  virtual base::Result<void> set_position(int x, int y) = 0;
  virtual base::Result<void> set_size(int width, int height) = 0;
  virtual base::Result<Rect> geometry() const = 0;
  virtual double scale_factor() const = 0;
  virtual bool is_visible() const = 0;
  virtual base::Result<void> set_always_on_top(bool on) = 0;
  virtual base::Result<void> set_click_through(bool on) = 0;
  virtual base::Result<void> close() = 0;

  virtual base::Result<void> set_title(const std::string& title) = 0;
  virtual base::Result<void> set_skip_taskbar(bool skip) = 0;
  virtual base::Result<void> set_visible_on_all_workspaces(bool on) = 0;
  // Centres the window on its monitor.
  virtual base::Result<void> center() = 0;
  // Nothing for no limit.
  virtual base::Result<void> set_size_limits(std::optional<Size> min, std::optional<Size> max) = 0;
  virtual base::Result<void> minimize() = 0;
  // Brings a minimized window back.
  virtual base::Result<void> restore() = 0;
  // Reads that can fail. Right after show() or restore() they wait briefly
  // for the window system to confirm, where it applies them later.
  virtual base::Result<bool> read_visible() const = 0;
  virtual base::Result<bool> read_minimized() const = 0;
  // Whether the window is on screen: shown is not enough where the window
  // manager has not mapped it (or has minimized it).
  virtual base::Result<bool> read_mapped() const = 0;
  // Whether clicks pass through, as the window system holds it.
  virtual base::Result<bool> read_click_through() const = 0;
  // The monitor that holds most of the window; nothing when none does.
  virtual base::Result<std::optional<Monitor>> current_monitor() const = 0;
  // One handler; a later call replaces it.
  virtual void set_event_handler(WindowEventHandler handler) = 0;
  // Where the screen composites, maps the hidden window unseen (transparent,
  // every click falling through), so that its page and its drawing are up
  // before it must show: show() then makes it seen, hide() unmaps it. Reads of
  // its visibility count it hidden. Elsewhere it does nothing.
  virtual base::Result<void> map_unseen() { return {}; }
  // Mapped by map_unseen() and not shown since.
  virtual bool mapped_unseen() const { return false; }
};

enum class RunEvent { Ready, ExitRequested, Exit, WindowEvent, Other };


struct InvokeRequest {
  std::string label;    // window that called
  std::string command;  // command name as sent
  Json args;            // JSON body (object), or null with bytes
  std::optional<std::vector<uint8_t>> bytes;
};

// One reply per invoke: a JSON value, or an error text.
using Reply = std::function<void(base::Result<Json>)>;
using InvokeHandler = std::function<void(InvokeRequest, Reply)>;

struct MenuItem {
  std::string id;
  std::string text;
  bool enabled = true;
  bool checked = false;
  bool checkable = false;
  bool separator = false;
  // The accelerator shown beside the text, as the pages write it
  // ("CmdOrCtrl+B"); one that does not parse shows none.
  std::string accelerator;
  // Non-empty: the item opens this submenu.
  std::vector<MenuItem> submenu;
};

enum class ShortcutState { Pressed, Released };
using ShortcutHandler = std::function<void(ShortcutState)>;

struct SaveDialogSpec {
  std::string title;
  std::string filter_name;
  std::vector<std::string> extensions;  // without dots
  std::string proposed_name;
};

class Shell {
 public:
  virtual ~Shell() = default;

  // Plug-ins are registered by name before run(); the order is kept.
  virtual void register_plugin(std::string name) = 0;
  virtual std::vector<std::string> plugins() const = 0;

  // Called on the main thread once the loop is ready; an error ends the
  // process through a panic ("Failed to setup app: " + error).
  virtual void set_setup(std::function<base::Result<void>()> setup) = 0;
  virtual void set_invoke_handler(InvokeHandler handler) = 0;
  // Called on the main thread with the second instance's arguments.
  virtual void set_second_instance_handler(std::function<void(std::vector<std::string>)> handler) = 0;
  // Called on the main thread with the links of one launch, in order.
  virtual void set_deep_link_handler(std::function<void(std::vector<std::string> urls)> handler) = 0;

  // Runs the event loop on the calling (main) thread until exit; returns the
  // exit code the loop ended with.
  virtual int run(std::function<void(RunEvent)> on_event) = 0;
  // Ends the loop with `code` (exit requested, then exit are delivered).
  virtual void exit(int code) = 0;
  // Leaves the loop, runs exit handling and starts the program again.
  virtual void restart() = 0;

  // Posts `fn` to the main thread; fails when the loop cannot take it.
  virtual base::Result<void> run_on_main(std::function<void()> fn) = 0;
  virtual bool on_main_thread() const = 0;

  virtual base::Result<std::shared_ptr<Window>> create_window(const WindowSpec& spec) = 0;
  virtual std::shared_ptr<Window> window(std::string_view label) const = 0;
  virtual std::vector<std::string> window_labels() const = 0;

  // Events to every window, or to one label.
  virtual base::Result<void> emit(std::string_view event, const Json& payload) = 0;
  virtual base::Result<void> emit_to(std::string_view label, std::string_view event, const Json& payload) = 0;
  // The same with a payload that is already JSON text (a record serialised by
  // its owner); the text reaches the pages as it is.
  virtual base::Result<void> emit_json_text(std::string_view event, const std::string& payload) = 0;
  virtual base::Result<void> emit_json_text_to(std::string_view label, std::string_view event,
                                               const std::string& payload) = 0;

  // Monitors in the window system's order.
  virtual base::Result<std::vector<Monitor>> monitors() const = 0;
  // Nothing when no monitor is marked primary.
  virtual base::Result<std::optional<Monitor>> primary_monitor() const = 0;
  // The mouse pointer in physical pixels.
  virtual base::Result<Point> cursor_position() const = 0;

  // The one listener of every menu click (tray and popups): the item's id.
  virtual void set_menu_handler(std::function<void(std::string id)> handler) = 0;
  // Shows the tray icon (made on first use) with this menu.
  virtual base::Result<void> set_tray_menu(const std::vector<MenuItem>& items) = 0;
  // Pops the menu up over the window at the pointer.
  virtual base::Result<void> popup_menu(std::string_view label, const std::vector<MenuItem>& items) = 0;
  // The handler hears every press and release of the combination.
  virtual base::Result<void> register_shortcut(const std::string& accelerator, ShortcutHandler handler) = 0;
  virtual base::Result<void> unregister_shortcut(const std::string& accelerator) = 0;
  virtual base::Result<void> notify(const std::string& title, const std::string& body) = 0;
  virtual base::Result<void> open_url(const std::string& url) = 0;
  // Lets pages load files below `dir` (an exact path) through the asset protocol.
  virtual base::Result<void> allow_asset_directory(const std::string& dir) = 0;
  // Blocks the calling thread (never the main one) until the user picks a path.
  virtual base::Result<std::optional<std::string>> save_dialog(const SaveDialogSpec& spec) = 0;
};

}  // namespace nelvo::shell
