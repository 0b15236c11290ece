// Windows: one webview each, all sharing the first one's web process.
#include <X11/Xlib.h>
#include <X11/extensions/shape.h>
#include <cairo.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <utility>

#include "base/log.hpp"
#include "shell/gtk/navigation.hpp"
#include "shell/gtk/gtk_shell_impl.hpp"
#include "shell/gtk/shim.hpp"

namespace nelvo::shell::gtk {
namespace {

constexpr const char* kTarget = "nelvo_lib::shell";

// Resolves once the mount element holds what the view shows (the document's
// own first frame is empty there), false in a document that has none.
constexpr const char* kViewMounted =
    "const root = document.getElementById('root'); if (!root) return false;"
    " if (!root.firstElementChild) await new Promise((r) => { const o = new MutationObserver(() => {"
    " if (root.firstElementChild) { o.disconnect(); r(); } }); o.observe(root, {childList: true}); });"
    " return true";

std::string page_url(const std::string& url) {
  if (url.find(':') != std::string::npos) return url;  // already a full address
  std::string path = url;
  while (path.starts_with('/')) path.erase(0, 1);
  return std::string(kPageScheme) + "://localhost/" + path;
}

std::optional<GdkRGBA> parse_colour(const std::string& text) {
  if (text.size() != 9 || text[0] != '#') return std::nullopt;
  unsigned v[4];
  for (int i = 0; i < 4; ++i) {
    char* end = nullptr;
    std::string part = text.substr(1 + 2 * i, 2);
    v[i] = static_cast<unsigned>(std::strtoul(part.c_str(), &end, 16));
    if (!end || *end) return std::nullopt;
  }
  return GdkRGBA{v[0] / 255.0, v[1] / 255.0, v[2] / 255.0, v[3] / 255.0};
}

// Size limits as geometry hints, in GTK's (logical) pixels; WM_NORMAL_HINTS tells the window manager.
void apply_limits(GtkWindow* window, std::optional<Size> min, std::optional<Size> max, double scale) {
  GdkGeometry geometry{};
  int mask = 0;
  if (min) {
    geometry.min_width = std::max(1, static_cast<int>(min->width / scale));
    geometry.min_height = std::max(1, static_cast<int>(min->height / scale));
    mask |= GDK_HINT_MIN_SIZE;
  }
  if (max) {
    geometry.max_width = std::max(1, static_cast<int>(max->width / scale));
    geometry.max_height = std::max(1, static_cast<int>(max->height / scale));
    mask |= GDK_HINT_MAX_SIZE;
  }
  gtk_window_set_geometry_hints(window, nullptr, &geometry, static_cast<GdkWindowHints>(mask));
}

// Drawn without WebKit's compositor, a view's copy of its page keeps what a
// transparent area showed before (each update is laid over the last): the
// other mode's text stays under a card and an old card below a shorter one.
// Where the screen does not composite the page is drawn on an opaque colour,
// so each drawing covers the last: the card's own (a corner pixel the shape
// keeps blends with it, not with black), and what lies outside the card is
// cut away by the window's shape. Where it composites, a window that asks for
// it is drawn with the compositor (create_window), and the page on
// transparency. The choice follows the desktop.
void follow_compositing(GtkWindowHandle& handle) {
  auto changed = [](GdkScreen*, WebKitWebView* view) {
    auto* owner = static_cast<std::weak_ptr<GtkWindowHandle>*>(g_object_get_data(G_OBJECT(view), "nelvo-window"));
    auto w = owner ? owner->lock() : nullptr;
    if (!w || w->view != view) return;
    w->shell_.guarded([&] {
      w->apply_background();
      w->apply_shape();
    });
  };
  g_object_set_data_full(G_OBJECT(handle.view), "nelvo-window", new std::weak_ptr<GtkWindowHandle>(handle.weak_from_this()),
                         [](gpointer p) { delete static_cast<std::weak_ptr<GtkWindowHandle>*>(p); });
  handle.apply_background();
  g_signal_connect_object(gtk_widget_get_screen(GTK_WIDGET(handle.view)), "composited-changed", G_CALLBACK(+changed),
                          handle.view, GConnectFlags(0));
}

// The card's rounded rectangle in the window's physical pixels: a pixel is
// in when its centre is, one rectangle for each run of rows alike.
std::vector<XRectangle> card_rectangles(const GtkWindowHandle::Card& card, double scale) {
  const double left = card.x * scale, top = card.y * scale, right = (card.x + card.width) * scale,
               bottom = (card.y + card.height) * scale;
  const double r = std::clamp(card.radius * scale, 0.0, std::min(right - left, bottom - top) / 2);
  std::vector<XRectangle> out;
  auto clip = [](double v) { return static_cast<int>(std::clamp(v, -32000.0, 32000.0)); };
  for (int y = clip(std::floor(top)); y < clip(std::ceil(bottom)); ++y) {
    const double cy = y + 0.5;
    if (cy < top || cy > bottom) continue;
    double dy = cy < top + r ? top + r - cy : cy > bottom - r ? cy - (bottom - r) : 0;
    double inset = dy > 0 ? r - std::sqrt(std::max(0.0, r * r - dy * dy)) : 0;
    int from = clip(std::ceil(left + inset - 0.5)), to = clip(std::floor(right - inset - 0.5));
    if (to < from) continue;
    XRectangle row{static_cast<short>(from), static_cast<short>(y), static_cast<unsigned short>(to - from + 1), 1};
    if (!out.empty()) {
      XRectangle& last = out.back();
      if (last.x == row.x && last.width == row.width && last.y + last.height == y) {
        ++last.height;
        continue;
      }
    }
    out.push_back(row);
  }
  return out;
}

// Our pages are small and mostly still: drawn without the compositor they
// show sooner and the program keeps some 110 MB less (its GL contexts and
// buffers), with nothing lost to see (backdrop blur has only transparency
// behind it) but what turns transparent on a screen that composites
// (follow_compositing). The policy must be there when the view is built:
// set later, the web process never starts.
WebKitSettings* view_settings(WebKitHardwareAccelerationPolicy policy) {
  return webkit_settings_new_with_settings("enable-developer-extras", TRUE, "javascript-can-access-clipboard", TRUE,
                                           "hardware-acceleration-policy", policy, nullptr);
}

Rect outer_rect(GtkWindowHandle& w) {
  int x = 0, y = 0, width = 0, height = 0;
  gtk_window_get_position(GTK_WINDOW(w.window), &x, &y);
  gtk_window_get_size(GTK_WINDOW(w.window), &width, &height);
  double s = w.scale();
  return Rect{static_cast<int>(x * s), static_cast<int>(y * s), static_cast<int>(width * s),
              static_cast<int>(height * s)};
}

}  // namespace

bool GtkWindowHandle::shaped() const {
  return card && (!accelerated || !gdk_screen_is_composited(gtk_widget_get_screen(window)));
}

void GtkWindowHandle::apply_background() {
  if (!view || !transparent) return;
  GdkRGBA background{0, 0, 0, 0};
  if (!gdk_screen_is_composited(gtk_widget_get_screen(GTK_WIDGET(view)))) {
    background = surface.value_or(GdkRGBA{0, 0, 0, 1});
    background.alpha = 1;
  }
  webkit_web_view_set_background_color(view, &background);
}

// XShape in physical pixels, set on the X window itself: GDK's own shape
// calls round to logical ones. A window mapped unseen takes no clicks.
void GtkWindowHandle::apply_shape() {
  GdkWindow* gdk = window ? gtk_widget_get_window(window) : nullptr;
  if (!gdk) return;  // applied again on realize
  Display* dpy = GDK_WINDOW_XDISPLAY(gdk);
  ::Window xid = GDK_WINDOW_XID(gdk);
  std::vector<XRectangle> rects;
  if (card) rects = card_rectangles(*card, scale());
  gdk_x11_display_error_trap_push(gdk_window_get_display(gdk));
  if (shaped()) {
    XShapeCombineRectangles(dpy, xid, ShapeBounding, 0, 0, rects.data(), static_cast<int>(rects.size()), ShapeSet,
                            YXBanded);
  } else {
    XShapeCombineMask(dpy, xid, ShapeBounding, 0, 0, None, ShapeSet);
  }
  if (click_through || unseen) {
    XShapeCombineRectangles(dpy, xid, ShapeInput, 0, 0, nullptr, 0, ShapeSet, YXBanded);
  } else if (card) {
    XShapeCombineRectangles(dpy, xid, ShapeInput, 0, 0, rects.data(), static_cast<int>(rects.size()), ShapeSet,
                            YXBanded);
  } else {
    XShapeCombineMask(dpy, xid, ShapeInput, 0, 0, None, ShapeSet);
  }
  XSync(dpy, False);  // in force when the call returns
  gdk_x11_display_error_trap_pop_ignored(gdk_window_get_display(gdk));
}

void GtkWindowHandle::set_card(std::optional<Card> next, std::optional<GdkRGBA> colour) {
  bool recoloured = colour && (!surface || !gdk_rgba_equal(&*surface, &*colour));
  if (colour) surface = colour;
  if (recoloured) apply_background();
  bool moved = next.has_value() != card.has_value() ||
               (next && (next->x != card->x || next->y != card->y || next->width != card->width ||
                         next->height != card->height || next->radius != card->radius));
  card = next;
  if (moved) apply_shape();
}

bool GtkWindowHandle::deliver(WindowEvent event) {
  WindowEventHandler handler;
  {
    std::lock_guard lock(state_m);
    handler = event_handler;
  }
  if (handler) shell_.guarded([&] { handler(event); });
  return event.prevent_close;
}

void GtkWindowHandle::await_confirmation(bool page) const {
  if (shell_.on_main()) return;  // the main thread never waits for the window system
  std::unique_lock lock(state_m);
  // The deadlines move: a map that waited for its page goes ahead. Nothing
  // maps once the loop has ended (wake() tells).
  while (!(mapped && !iconified && !unseen) && !shell_.loop_ended.is_cancelled()) {
    auto until = page ? std::max(confirm_until, page_until) : confirm_until;
    if (std::chrono::steady_clock::now() >= until) return;
    state_cv.wait_until(lock, until);
  }
}

void GtkWindowHandle::show_when_drawn() {
  load_page();
  if (map_wait) return;  // the map to come presents it
  // A hidden window's page draws nothing: the window maps once the page has
  // mounted its view (a window mapped earlier shows an empty rectangle). One
  // mapped unseen shows the same way.
  if ((gtk_widget_get_visible(window) && !unseen) || mounted) {
    map_now();
    return;
  }
  expect_page(true);
  map_wait = g_timeout_add(
      static_cast<guint>(kMapWait.count()),
      [](gpointer data) -> gboolean {
        auto* w = static_cast<GtkWindowHandle*>(data);
        w->map_wait = 0;
        LOG_WARN(kTarget, "shell: {} shown before its page drew", w->label());
        w->shell_.guarded([w] { w->map_now(); });
        return G_SOURCE_REMOVE;
      },
      this);
}

void GtkWindowHandle::map_now() {
  if (map_wait) g_source_remove(std::exchange(map_wait, 0));
  if (!gtk_widget_get_mapped(window)) expect_confirmation();
  expect_page(false);
  end_unseen();
  gtk_widget_show_all(window);
  gtk_window_present(GTK_WINDOW(window));
}

// _NET_WM_WINDOW_OPACITY 0, which compositing managers honour; without one
// the window would show as it is, so nothing is done there.
base::Result<void> GtkWindowHandle::map_unseen() {
  return on_widget([](GtkWindowHandle& w) -> base::Result<void> {
    if (gtk_widget_get_visible(w.window) || !gdk_screen_is_composited(gtk_widget_get_screen(w.window))) return {};
    {
      std::lock_guard lock(w.state_m);
      w.unseen = true;
    }
    w.load_page();
    w.focus_on_map = gtk_window_get_focus_on_map(GTK_WINDOW(w.window));
    gtk_window_set_focus_on_map(GTK_WINDOW(w.window), FALSE);
    gtk_widget_set_opacity(w.window, 0);
    w.apply_shape();
    gtk_widget_show_all(w.window);
    return {};
  });
}

void GtkWindowHandle::end_unseen() {
  {
    std::lock_guard lock(state_m);
    if (!std::exchange(unseen, false)) return;
    state_cv.notify_all();
  }
  gtk_widget_set_opacity(window, 1);
  gtk_window_set_focus_on_map(GTK_WINDOW(window), focus_on_map);
  apply_shape();
}

void GtkWindowHandle::cancel_map() {
  if (!map_wait) return;
  g_source_remove(std::exchange(map_wait, 0));
  expect_page(false);
}

void GtkWindowHandle::page_ready() {
  mounted = true;
  if (map_wait) map_now();
}

void GtkWindowHandle::watch_mount() {
  if (mounted || !is_own_page(webkit_web_view_get_uri(view))) return;
  run_in_page(view, kViewMounted, [self = weak_from_this()](base::Result<Json> value) {
    auto w = self.lock();
    if (value && *value == true && w && w->window) w->shell_.guarded([&] { w->page_ready(); });
  });
}

base::Result<bool> GtkWindowHandle::read_visible() const {
  await_confirmation();
  return const_cast<GtkWindowHandle*>(this)->on_widget([](GtkWindowHandle& w) { return base::Result<bool>(w.shown()); });
}

base::Result<bool> GtkWindowHandle::read_minimized() const {
  await_confirmation();
  return const_cast<GtkWindowHandle*>(this)->on_widget([](GtkWindowHandle& w) -> base::Result<bool> {
    GdkWindow* gdk = gtk_widget_get_window(w.window);
    if (!gdk) return false;
    return (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED) != 0;
  });
}

// GTK's visible flag is only what the program asked for; the map event says
// the window manager put the window on screen.
base::Result<bool> GtkWindowHandle::read_mapped() const {
  await_confirmation(true);
  return const_cast<GtkWindowHandle*>(this)->on_widget([](GtkWindowHandle& w) -> base::Result<bool> {
    std::lock_guard lock(w.state_m);
    return w.mapped && !w.iconified && !w.unseen;
  });
}

// What the X server holds: an input shape without rectangles lets every click
// through. A window mapped unseen holds none until it shows: what it will hold then.
base::Result<bool> GtkWindowHandle::read_click_through() const {
  return const_cast<GtkWindowHandle*>(this)->on_widget([](GtkWindowHandle& w) -> base::Result<bool> {
    if (w.unseen) return w.click_through;
    GdkWindow* gdk = gtk_widget_get_window(w.window);
    if (!gdk) return base::err("the window has no X window yet");
    Display* dpy = GDK_WINDOW_XDISPLAY(gdk);
    int count = 0, ordering = 0;
    gdk_x11_display_error_trap_push(gdk_window_get_display(gdk));
    XRectangle* rects = XShapeGetRectangles(dpy, GDK_WINDOW_XID(gdk), ShapeInput, &count, &ordering);
    if (gdk_x11_display_error_trap_pop(gdk_window_get_display(gdk)) != 0) {
      if (rects) XFree(rects);
      return base::err("the X server did not answer for the input shape");
    }
    if (rects) XFree(rects);
    return count == 0;
  });
}

base::Result<void> GtkWindowHandle::center() {
  return on_widget([](GtkWindowHandle& w) -> base::Result<void> {
    GdkDisplay* display = gtk_widget_get_display(w.window);
    GdkWindow* gdk = gtk_widget_get_window(w.window);
    GdkMonitor* monitor = gdk ? gdk_display_get_monitor_at_window(display, gdk) : nullptr;
    if (!monitor) monitor = gdk_display_get_primary_monitor(display);
    if (!monitor) monitor = gdk_display_get_monitor(display, 0);
    if (!monitor) return base::err("no monitor to centre on");
    GdkRectangle area;
    gdk_monitor_get_workarea(monitor, &area);
    int width = 0, height = 0;
    gtk_window_get_size(GTK_WINDOW(w.window), &width, &height);
    gtk_window_move(GTK_WINDOW(w.window), area.x + (area.width - width) / 2, area.y + (area.height - height) / 2);
    return {};
  });
}

base::Result<void> GtkWindowHandle::set_size_limits(std::optional<Size> min, std::optional<Size> max) {
  return on_widget([min, max](GtkWindowHandle& w) {
    apply_limits(GTK_WINDOW(w.window), min, max, w.scale());
    return base::Result<void>{};
  });
}

base::Result<std::optional<Monitor>> GtkWindowHandle::current_monitor() const {
  return const_cast<GtkWindowHandle*>(this)->on_widget([](GtkWindowHandle& w) -> base::Result<std::optional<Monitor>> {
    auto all = w.shell_.monitor_list();
    if (!all) return std::unexpected(all.error());
    GdkDisplay* display = gtk_widget_get_display(w.window);
    GdkWindow* gdk = gtk_widget_get_window(w.window);
    GdkMonitor* monitor = gdk ? gdk_display_get_monitor_at_window(display, gdk) : nullptr;
    if (!monitor) return std::optional<Monitor>();
    GdkRectangle g;
    gdk_monitor_get_geometry(monitor, &g);
    int s = gdk_monitor_get_scale_factor(monitor);
    Rect physical{g.x * s, g.y * s, g.width * s, g.height * s};
    for (const auto& m : *all) {
      if (m.geometry == physical) return std::optional(m);
    }
    return std::optional<Monitor>();
  });
}

namespace {

// Builds the window's view, drawn with WebKit's compositor or without it, on
// `opaque` where the page paints the whole window, and puts it in the window.
void build_view(GtkShell::Impl& s, GtkWindowHandle& handle, bool accelerated, std::optional<GdkRGBA> opaque) {
  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  std::string shim = page_shim(s.key);
  std::string allow = std::string(kPageScheme) + "://*/*";
  const char* allow_list[] = {allow.c_str(), nullptr};
  WebKitUserScript* script = webkit_user_script_new(shim.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
  webkit_user_content_manager_add_script(ucm, script);
  webkit_user_script_unref(script);

  // Every view shares the first one's web process.
  WebKitWebView* related = s.engine_view;
  {
    std::lock_guard lock(s.m);
    for (const auto& label : s.window_order) {
      auto it = s.windows.find(label);
      if (it != s.windows.end() && it->second.get() != &handle && it->second->view) {
        related = it->second->view;
        break;
      }
    }
  }
  WebKitSettings* settings =
      view_settings(accelerated ? WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS : WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  GtkWidget* view = related ? GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related,
                                                      "user-content-manager", ucm, "settings", settings, nullptr))
                            : GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", s.web,
                                                      "user-content-manager", ucm, "settings", settings, nullptr));
  g_object_unref(settings);
  g_object_unref(ucm);
  handle.view = WEBKIT_WEB_VIEW(view);
  confine_view(handle.view, handle.label());
  g_signal_connect(view, "user-message-received",
                   G_CALLBACK(+[](WebKitWebView*, WebKitUserMessage* message, gpointer data) -> gboolean {
                     if (g_strcmp0(webkit_user_message_get_name(message), kPageCall) != 0) return FALSE;
                     auto* handle = static_cast<GtkWindowHandle*>(data);
                     handle->shell_.guarded([&] { handle->shell_.on_message(*handle, message); });
                     return TRUE;
                   }),
                   &handle);
  if (opaque) {
    webkit_web_view_set_background_color(handle.view, &*opaque);
  } else {
    follow_compositing(handle);
  }
  gtk_container_add(GTK_CONTAINER(handle.window), view);

  g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
                     auto* handle = static_cast<GtkWindowHandle*>(data);
                     if (event == WEBKIT_LOAD_STARTED) handle->loaded = false;
                     if (event == WEBKIT_LOAD_COMMITTED) handle->shell_.release_engine_view();
                     if (event != WEBKIT_LOAD_FINISHED) return;
                     handle->loaded = true;
                     handle->watch_mount();
                     auto jobs = std::move(handle->pending);
                     handle->pending.clear();
                     for (auto& job : jobs) handle->shell_.guarded(job);
                   }),
                   &handle);
  g_signal_connect(view, "load-failed",
                   G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent, gchar*, GError* error, gpointer data) -> gboolean {
                     // A load that gives way to another, or a response taken as a download, leaves the page.
                     if (g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
                         g_error_matches(error, WEBKIT_POLICY_ERROR,
                                         WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE)) {
                       return FALSE;
                     }
                     auto* handle = static_cast<GtkWindowHandle*>(data);
                     LOG_ERROR(kTarget, "shell: the page of {} failed to load: {}", handle->label(), error->message);
                     // It will draw nothing more: a window waiting for it shows now.
                     handle->shell_.guarded([handle] { handle->page_ready(); });
                     handle->deliver(WindowEvent{WindowEventKind::PageFailed, {}, false, false});
                     return FALSE;
                   }),
                   &handle);
  // Pages cannot open windows of their own.
  g_signal_connect(view, "create",
                   G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction*, gpointer) -> GtkWidget* { return nullptr; }),
                   nullptr);
}

}  // namespace

// A window drawn with the compositor waits with a view drawn without it
// (create_window), which gives way to one built for it before the page loads.
void GtkWindowHandle::load_page() {
  if (waiting_page.empty() || !view) return;
  if (accelerated) {
    gtk_widget_destroy(GTK_WIDGET(std::exchange(view, nullptr)));
    build_view(shell_, *this, true, std::nullopt);
    gtk_widget_show(GTK_WIDGET(view));
  }
  webkit_web_view_load_uri(view, std::exchange(waiting_page, {}).c_str());
}

base::Result<std::shared_ptr<Window>> GtkShell::create_window(const WindowSpec& spec) {
  Impl& s = *impl_;
  return s.on_main_sync<std::shared_ptr<Window>>([&s, spec]() -> base::Result<std::shared_ptr<Window>> {
    if (spec.label.empty()) return base::err("a window needs a label");
    if (s.find(spec.label)) return base::err("a window labelled " + spec.label + " already exists");
    s.ensure_web_context();
    auto handle = std::make_shared<GtkWindowHandle>(s, spec.label);

    GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    handle->window = win;
    GtkWindow* gw = GTK_WINDOW(win);
    gtk_window_set_title(gw, spec.title.c_str());
    gtk_widget_set_name(win, spec.label.c_str());
    // Sizes arrive in physical pixels; GTK wants logical ones.
    GdkDisplay* display = gdk_display_get_default();
    GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
    if (!monitor) monitor = gdk_display_get_monitor(display, 0);
    double scale = monitor ? std::max(1, gdk_monitor_get_scale_factor(monitor)) : 1.0;
    int w = std::max(1, static_cast<int>(spec.width / scale)), h = std::max(1, static_cast<int>(spec.height / scale));
    gtk_window_set_default_size(gw, w, h);
    if (spec.min_size || spec.max_size) {
      // Limits are geometry hints; a fixed-size request would override them.
      gtk_window_set_resizable(gw, TRUE);
      apply_limits(gw, spec.min_size, spec.max_size, scale);
    } else {
      gtk_window_set_resizable(gw, spec.resizable);
      if (!spec.resizable) gtk_widget_set_size_request(win, w, h);
    }
    if (!spec.owner.empty()) {
      auto owner = s.find(spec.owner);
      if (!owner || !owner->window) {
        gtk_widget_destroy(win);
        return base::err("no window " + spec.owner + " to stay above");
      }
      gtk_window_set_transient_for(gw, GTK_WINDOW(owner->window));
    }
    if (spec.x && spec.y) {
      gtk_window_move(gw, static_cast<int>(*spec.x / scale), static_cast<int>(*spec.y / scale));
    } else {
      gtk_window_set_position(gw, GTK_WIN_POS_CENTER);
    }
    gtk_window_set_decorated(gw, spec.decorations);
    gtk_window_set_keep_above(gw, spec.always_on_top);
    gtk_window_set_skip_taskbar_hint(gw, spec.skip_taskbar);
    gtk_window_set_skip_pager_hint(gw, spec.skip_taskbar);
    gtk_window_set_focus_on_map(gw, spec.focus);
    if (spec.transparent) {
      if (GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(win))) gtk_widget_set_visual(win, rgba);
      gtk_widget_set_app_paintable(win, TRUE);
    }

    // A transparent window on a screen that composites, when its spec asks,
    // is drawn with the compositor (follow_compositing).
    const bool composited =
        spec.transparent && spec.compositor && gdk_screen_is_composited(gtk_widget_get_screen(win));
    handle->transparent = spec.transparent;
    handle->wants_compositor = spec.compositor;
    handle->accelerated = composited;
    // A view built for the compositor makes the web process set up its GL
    // drawing at once (some 7 MB), whether or not its page ever loads: while
    // the page waits, a view without it holds the place (load_page).
    const bool waits = spec.page_waits && !spec.visible;
    std::optional<GdkRGBA> background;
    if (!spec.transparent) background = parse_colour(spec.background).value_or(GdkRGBA{1, 1, 1, 1});
    s.follow_screen();
    build_view(s, *handle, composited && !waits, background);
    g_signal_connect(win, "realize", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                       static_cast<GtkWindowHandle*>(data)->apply_shape();
                     }),
                     handle.get());
    g_signal_connect(win, "configure-event", G_CALLBACK(+[](GtkWidget*, GdkEventConfigure* event, gpointer data) -> gboolean {
                       auto* handle = static_cast<GtkWindowHandle*>(data);
                       if (handle->requested_size &&
                           *handle->requested_size == std::pair<int, int>{event->width, event->height}) {
                         handle->requested_size.reset();
                       }
                       Rect now = outer_rect(*handle);
                       Rect before = std::exchange(handle->last_rect, now);
                       if (now.x != before.x || now.y != before.y) {
                         handle->deliver(WindowEvent{WindowEventKind::Moved, now, false, false});
                       }
                       if (now.width != before.width || now.height != before.height) {
                         handle->deliver(WindowEvent{WindowEventKind::Resized, now, false, false});
                       }
                       return FALSE;
                     }),
                     handle.get());
    g_signal_connect(win, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                       auto* handle = static_cast<GtkWindowHandle*>(data);
                       if (handle->deliver(WindowEvent{WindowEventKind::CloseRequested, {}, false, false})) return TRUE;
                       handle->user_closed = true;
                       return FALSE;
                     }),
                     handle.get());
    auto on_focus = +[](GtkWidget*, GdkEventFocus* event, gpointer data) -> gboolean {
      static_cast<GtkWindowHandle*>(data)->deliver(WindowEvent{WindowEventKind::Focused, {}, event->in != 0, false});
      return FALSE;
    };
    g_signal_connect(win, "focus-in-event", G_CALLBACK(on_focus), handle.get());
    g_signal_connect(win, "focus-out-event", G_CALLBACK(on_focus), handle.get());
    g_signal_connect(win, "map-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                       static_cast<GtkWindowHandle*>(data)->set_state(true, std::nullopt);
                       return FALSE;
                     }),
                     handle.get());
    g_signal_connect(win, "unmap-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                       static_cast<GtkWindowHandle*>(data)->set_state(false, std::nullopt);
                       return FALSE;
                     }),
                     handle.get());
    g_signal_connect(win, "window-state-event",
                     G_CALLBACK(+[](GtkWidget*, GdkEventWindowState* event, gpointer data) -> gboolean {
                       bool iconified = (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
                       static_cast<GtkWindowHandle*>(data)->set_state(std::nullopt, iconified);
                       return FALSE;
                     }),
                     handle.get());
    g_signal_connect(win, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                       auto* handle = static_cast<GtkWindowHandle*>(data);
                       GtkShell::Impl& s = handle->shell_;
                       handle->cancel_map();
                       handle->window = nullptr;
                       handle->view = nullptr;
                       handle->pending.clear();
                       bool last = false;
                       std::shared_ptr<GtkWindowHandle> keep;
                       {
                         std::lock_guard lock(s.m);
                         auto it = s.windows.find(handle->label());
                         if (it != s.windows.end()) {
                           keep = it->second;  // outlives this callback
                           s.windows.erase(it);
                         }
                         std::erase(s.window_order, handle->label());
                         last = s.windows.empty();
                       }
                       // Closing the last window by hand ends the program.
                       if (last && handle->user_closed && gtk_main_level() > 0) {
                         std::lock_guard lock(s.m);
                         if (!s.exit_code) s.exit_code = 0;
                         gtk_main_quit();
                       }
                       if (keep) (void)s.post([keep] {});
                     }),
                     handle.get());

    {
      std::lock_guard lock(s.m);
      s.windows[spec.label] = handle;
      s.window_order.push_back(spec.label);
    }
    handle->page_waits = spec.page_waits;
    if (waits) {
      handle->waiting_page = page_url(spec.url);
    } else {
      webkit_web_view_load_uri(handle->view, page_url(spec.url).c_str());
    }
    gtk_widget_show(GTK_WIDGET(handle->view));
    // The X window exists from the start, so its state can be read while hidden.
    gtk_widget_realize(win);
    handle->last_rect = outer_rect(*handle);
    if (spec.visible) {
      handle->expect_confirmation();
      gtk_widget_show_all(win);
    }
    return std::shared_ptr<Window>(handle);
  });
}

bool GtkShell::Impl::pages_composited() const {
  if (!gdk_screen_is_composited(gdk_screen_get_default())) return false;
  std::lock_guard lock(m);
  return std::none_of(windows.begin(), windows.end(),
                      [](const auto& w) { return w.second->wants_compositor && !w.second->accelerated; });
}

void GtkShell::Impl::follow_screen() {
  if (std::exchange(screen_followed, true)) return;
  using Owner = std::weak_ptr<GtkShell::Impl>;
  g_signal_connect_data(
      gdk_screen_get_default(), "composited-changed", G_CALLBACK(+[](GdkScreen*, gpointer data) {
        auto impl = static_cast<Owner*>(data)->lock();
        if (!impl || impl->loop_ended.is_cancelled()) return;
        impl->guarded([&impl] {
          impl->evaluate("", dispatch_script("compositing:changed", Json{{"composited", impl->pages_composited()}}.dump()));
        });
      }),
      new Owner(weak_from_this()), [](gpointer data, GClosure*) { delete static_cast<Owner*>(data); }, GConnectFlags(0));
}

// The engine starts its web process at a view's first load: a blank page of
// no window starts it at once, so it is up by the time the first window's
// page asks for it (setup and the windows take about as long as its start).
void GtkShell::Impl::start_engine() {
  if (engine_view) return;
  ensure_web_context();
  WebKitSettings* settings = view_settings(WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  engine_view = WEBKIT_WEB_VIEW(g_object_ref_sink(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web, "settings",
                                                                settings, nullptr)));
  g_object_unref(settings);
  webkit_web_view_load_uri(engine_view, "about:blank");
}

// Once a window's page is committed the process is that page's too.
void GtkShell::Impl::release_engine_view() {
  if (!engine_view) return;
  gtk_widget_destroy(GTK_WIDGET(engine_view));
  g_object_unref(std::exchange(engine_view, nullptr));
}

std::shared_ptr<Window> GtkShell::window(std::string_view label) const { return impl_->find(label); }

std::vector<std::string> GtkShell::window_labels() const {
  std::lock_guard lock(impl_->m);
  return impl_->window_order;
}

base::Result<void> GtkShell::snapshot(const std::string& label, const std::string& png_path,
                                      std::chrono::milliseconds timeout) {
  using Answer = base::Result<void>;
  auto [answer, answered] = base::channel<Answer>(1);
  auto posted = impl_->post([impl = impl_.get(), label, png_path, answer]() mutable {
    auto handle = impl->find(label);
    if (!handle || !handle->view) {
      (void)answer.try_send(base::err("no window " + label));
      return;
    }
    struct Job {
      std::string path;
      base::Sender<Answer> answer;
    };
    webkit_web_view_get_snapshot(
        handle->view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          auto* job = static_cast<Job*>(data);
          GError* error = nullptr;
          cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
          if (!surface) {
            (void)job->answer.try_send(base::err(error ? error->message : "snapshot failed"));
            if (error) g_error_free(error);
          } else {
            auto status = cairo_surface_write_to_png(surface, job->path.c_str());
            cairo_surface_destroy(surface);
            (void)job->answer.try_send(status == CAIRO_STATUS_SUCCESS ? Answer{}
                                                                      : base::err(cairo_status_to_string(status)));
          }
          delete job;
        },
        new Job{png_path, answer});
  });
  if (!posted) return std::unexpected(posted.error());
  return impl_->await_main(answered, timeout, "the snapshot did not finish in time");
}

}  // namespace nelvo::shell::gtk
