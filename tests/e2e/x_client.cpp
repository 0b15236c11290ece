#include "x_client.hpp"

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib-xcb.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/shape.h>
#include <cairo.h>
#include <poll.h>

#include <cstdlib>
#include <thread>

namespace nelvo::testing {
namespace {

using namespace std::chrono_literals;

// The window's title as UTF-8: _NET_WM_NAME, else WM_NAME (which holds
// compound text, not UTF-8, for titles outside Latin-1).
std::string window_name(Display* dpy, ::Window w) {
  Atom net_name = XInternAtom(dpy, "_NET_WM_NAME", False), utf8 = XInternAtom(dpy, "UTF8_STRING", False);
  Atom type = 0;
  int format = 0;
  unsigned long items = 0, rest = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(dpy, w, net_name, 0, 1024, False, utf8, &type, &format, &items, &rest, &data) == Success &&
      data) {
    std::string text(reinterpret_cast<char*>(data), type == utf8 ? items : 0);
    XFree(data);
    if (!text.empty()) return text;
  }
  char* name = nullptr;
  std::string text;
  if (XFetchName(dpy, w, &name) && name) {
    text = name;
    XFree(name);
  }
  return text;
}

::Window find_named(Display* dpy, ::Window w, const std::string& title, int depth) {
  if (window_name(dpy, w) == title) return w;
  if (depth > 3) return 0;
  ::Window root = 0, parent = 0, *children = nullptr;
  unsigned count = 0;
  ::Window found = 0;
  if (XQueryTree(dpy, w, &root, &parent, &children, &count)) {
    for (unsigned i = 0; i < count && !found; ++i) found = find_named(dpy, children[i], title, depth + 1);
    if (children) XFree(children);
  }
  return found;
}

// One connection per call, closed on every path.
struct Connection {
  Display* dpy = XOpenDisplay(nullptr);
  ~Connection() {
    if (dpy) XCloseDisplay(dpy);
  }
};

// Each step reaches the server before the next one is made.
void settle(Display* dpy) { XSync(dpy, False); }

// The property's items (32-bit formats come as longs).
template <class T>
std::vector<T> property(Display* dpy, ::Window w, const char* name, Atom type) {
  Atom actual = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::vector<T> out;
  if (XGetWindowProperty(dpy, w, XInternAtom(dpy, name, False), 0, 4096, False, type, &actual, &format, &count, &after,
                         &data) == Success &&
      data) {
    if (format == 32) {
      auto* items = reinterpret_cast<long*>(data);
      for (unsigned long i = 0; i < count; ++i) out.push_back(static_cast<T>(items[i]));
    } else if (format == 8) {
      for (unsigned long i = 0; i < count; ++i) out.push_back(static_cast<T>(data[i]));
    }
    XFree(data);
  }
  return out;
}

std::string utf8_name(Display* dpy, ::Window w) {
  auto bytes = property<char>(dpy, w, "_NET_WM_NAME", XInternAtom(dpy, "UTF8_STRING", False));
  return std::string(bytes.begin(), bytes.end());
}

// The window whose UTF-8 name is `title`, mapped or not.
::Window find_titled(Display* dpy, ::Window w, const std::string& title, int depth) {
  if (utf8_name(dpy, w) == title) return w;
  if (depth > 3) return 0;
  ::Window root = 0, parent = 0, *children = nullptr;
  unsigned count = 0;
  ::Window found = 0;
  if (XQueryTree(dpy, w, &root, &parent, &children, &count)) {
    for (unsigned i = 0; i < count && !found; ++i) found = find_titled(dpy, children[i], title, depth + 1);
    if (children) XFree(children);
  }
  return found;
}

void set_cardinals(Display* dpy, ::Window w, const char* name, std::vector<long> values) {
  XChangeProperty(dpy, w, XInternAtom(dpy, name, False), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(values.data()), static_cast<int>(values.size()));
}

void set_title(Display* dpy, ::Window w, const std::string& title) {
  XChangeProperty(dpy, w, XInternAtom(dpy, "_NET_WM_NAME", False), XInternAtom(dpy, "UTF8_STRING", False), 8,
                  PropModeReplace, reinterpret_cast<const unsigned char*>(title.data()), static_cast<int>(title.size()));
  XStoreName(dpy, w, title.c_str());
}

// Reads the display number Xvfb writes to its standard output.
std::optional<std::string> display_number(sys::Pipe& out) {
  std::string text;
  auto deadline = std::chrono::steady_clock::now() + 20s;
  char buf[64];
  while (text.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    auto r = out.read(buf, base::never_cancelled(), 1s);
    if (!r) return std::nullopt;
    if (r->state == sys::IoState::Ok && r->bytes == 0) break;
    text.append(buf, r->bytes);
  }
  auto end = text.find('\n');
  if (end == std::string::npos) return std::nullopt;
  return text.substr(0, end);
}

// The image as a PNG: with its alpha channel, or opaque (a screen has none).
bool write_png(XImage* image, bool alpha, const std::string& png_path) {
  cairo_surface_t* surface =
      cairo_image_surface_create(alpha ? CAIRO_FORMAT_ARGB32 : CAIRO_FORMAT_RGB24, image->width, image->height);
  auto* data = cairo_image_surface_get_data(surface);
  int stride = cairo_image_surface_get_stride(surface);
  const uint32_t mask = alpha ? 0xffffffff : 0xffffff;
  for (int y = 0; y < image->height; ++y) {
    auto* row = reinterpret_cast<uint32_t*>(data + y * stride);
    for (int x = 0; x < image->width; ++x) row[x] = static_cast<uint32_t>(XGetPixel(image, x, y)) & mask;
  }
  cairo_surface_mark_dirty(surface);
  bool ok = cairo_surface_write_to_png(surface, png_path.c_str()) == CAIRO_STATUS_SUCCESS;
  cairo_surface_destroy(surface);
  return ok;
}

}  // namespace

bool eventually(const std::function<bool()>& check, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!check()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

bool press_keys(const std::vector<std::string>& keysyms) {
  Connection c;
  if (!c.dpy) return false;
  std::vector<KeyCode> codes;
  for (const auto& name : keysyms) codes.push_back(XKeysymToKeycode(c.dpy, XStringToKeysym(name.c_str())));
  for (KeyCode code : codes) XTestFakeKeyEvent(c.dpy, code, True, CurrentTime);
  for (auto it = codes.rbegin(); it != codes.rend(); ++it) XTestFakeKeyEvent(c.dpy, *it, False, CurrentTime);
  XSync(c.dpy, False);
  return true;
}

bool type_text(const std::string& text) {
  Connection c;
  if (!c.dpy) return false;
  KeyCode shift = XKeysymToKeycode(c.dpy, XK_Shift_L);
  for (unsigned char ch : text) {
    KeySym sym = ch == ' ' ? XK_space : ch == '\n' ? XK_Return : static_cast<KeySym>(ch);
    KeyCode code = XKeysymToKeycode(c.dpy, sym);
    if (code == 0) return false;
    bool shifted = XkbKeycodeToKeysym(c.dpy, code, 0, 0) != sym;
    if (shifted) XTestFakeKeyEvent(c.dpy, shift, True, CurrentTime);
    XTestFakeKeyEvent(c.dpy, code, True, CurrentTime);
    XTestFakeKeyEvent(c.dpy, code, False, CurrentTime);
    if (shifted) XTestFakeKeyEvent(c.dpy, shift, False, CurrentTime);
    settle(c.dpy);
  }
  return true;
}

bool click(int x, int y, int button) {
  Connection c;
  if (!c.dpy) return false;
  XTestFakeMotionEvent(c.dpy, -1, x, y, CurrentTime);
  settle(c.dpy);
  XTestFakeButtonEvent(c.dpy, static_cast<unsigned>(button), True, CurrentTime);
  settle(c.dpy);
  XTestFakeButtonEvent(c.dpy, static_cast<unsigned>(button), False, CurrentTime);
  XSync(c.dpy, False);
  return true;
}

bool drag(int from_x, int from_y, int to_x, int to_y) {
  Connection c;
  if (!c.dpy) return false;
  XTestFakeMotionEvent(c.dpy, -1, from_x, from_y, CurrentTime);
  settle(c.dpy);
  XTestFakeButtonEvent(c.dpy, 1, True, CurrentTime);
  settle(c.dpy);
  constexpr int kSteps = 8;
  for (int i = 1; i <= kSteps; ++i) {
    XTestFakeMotionEvent(c.dpy, -1, from_x + (to_x - from_x) * i / kSteps, from_y + (to_y - from_y) * i / kSteps,
                         CurrentTime);
    settle(c.dpy);
  }
  XTestFakeButtonEvent(c.dpy, 1, False, CurrentTime);
  XSync(c.dpy, False);
  return true;
}

bool pointer_down(int x, int y) {
  Connection c;
  if (!c.dpy) return false;
  XTestFakeMotionEvent(c.dpy, -1, x, y, CurrentTime);
  settle(c.dpy);
  XTestFakeButtonEvent(c.dpy, 1, True, CurrentTime);
  XSync(c.dpy, False);
  return true;
}

bool pointer_move(int x, int y) {
  Connection c;
  if (!c.dpy) return false;
  XTestFakeMotionEvent(c.dpy, -1, x, y, CurrentTime);
  XSync(c.dpy, False);
  return true;
}

bool pointer_up() {
  Connection c;
  if (!c.dpy) return false;
  XTestFakeButtonEvent(c.dpy, 1, False, CurrentTime);
  XSync(c.dpy, False);
  return true;
}

std::optional<std::string> read_clipboard(std::chrono::milliseconds timeout) {
  Connection c;
  if (!c.dpy) return std::nullopt;
  Atom clipboard = XInternAtom(c.dpy, "CLIPBOARD", False);
  Atom utf8 = XInternAtom(c.dpy, "UTF8_STRING", False);
  Atom property = XInternAtom(c.dpy, "NELVO_CLIPBOARD", False);
  ::Window w = XCreateSimpleWindow(c.dpy, DefaultRootWindow(c.dpy), 0, 0, 1, 1, 0, 0, 0);
  XConvertSelection(c.dpy, clipboard, utf8, property, w, CurrentTime);
  XFlush(c.dpy);
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    while (XPending(c.dpy)) {
      XEvent ev;
      XNextEvent(c.dpy, &ev);
      if (ev.type != SelectionNotify) continue;
      if (ev.xselection.property == None) return std::nullopt;
      Atom type = 0;
      int format = 0;
      unsigned long items = 0, rest = 0;
      unsigned char* data = nullptr;
      XGetWindowProperty(c.dpy, w, property, 0, 1 << 24, True, AnyPropertyType, &type, &format, &items, &rest, &data);
      std::string text(reinterpret_cast<char*>(data), data ? items : 0);
      if (data) XFree(data);
      return text;
    }
    pollfd fd{ConnectionNumber(c.dpy), POLLIN, 0};
    poll(&fd, 1, 50);
  }
  return std::nullopt;
}

std::optional<XWindowFacts> window_facts(const std::string& title) {
  Connection c;
  if (!c.dpy) return std::nullopt;
  std::optional<XWindowFacts> facts;
  if (::Window w = find_named(c.dpy, DefaultRootWindow(c.dpy), title, 0)) {
    XWindowAttributes attrs{};
    XGetWindowAttributes(c.dpy, w, &attrs);
    int count = 0, ordering = 0;
    XRectangle* rects = XShapeGetRectangles(c.dpy, w, ShapeInput, &count, &ordering);
    if (rects) XFree(rects);
    int x = 0, y = 0;
    ::Window child = 0;
    XTranslateCoordinates(c.dpy, w, DefaultRootWindow(c.dpy), 0, 0, &x, &y, &child);
    facts = XWindowFacts{attrs.depth, count, x, y};
  }
  return facts;
}

struct XDesktop::Connection {
  Display* dpy = nullptr;
  ~Connection() {
    if (dpy) XCloseDisplay(dpy);
  }
};

XDesktop::XDesktop(Compositor compositor) {
  if (const char* d = std::getenv("DISPLAY")) old_display_ = d;
  sys::ProcessSpec server;
  server.program = "/usr/bin/Xvfb";
  server.args = {"-displayfd", "1", "-screen", "0", "1920x1080x24", "-nolisten", "tcp", "-noreset"};
  server.stdout_mode = sys::Stdio::Pipe;
  auto spawned = sys::Process::spawn(server);
  if (!spawned) {
    error_ = "Xvfb: " + spawned.error();
    return;
  }
  server_.emplace(std::move(*spawned));
  auto out = server_->take_stdout();
  auto number = out ? display_number(*out) : std::nullopt;
  if (!number) {
    error_ = "Xvfb did not tell its display";
    return;
  }
  display_ = ":" + *number;
  setenv("DISPLAY", display_.c_str(), 1);

  wm_ = start("openbox", {"--sm-disable"});
  if (!wm_) return;
  conn_ = std::make_unique<Connection>();
  conn_->dpy = XOpenDisplay(display_.c_str());
  Display* dpy = conn_->dpy;
  if (!dpy) {
    error_ = "cannot open " + display_;
    return;
  }
  ::Window root = DefaultRootWindow(dpy);
  if (!eventually([&] { return !property<char>(dpy, root, "_OB_VERSION", AnyPropertyType).empty(); }, 20s)) {
    error_ = "openbox did not start";
    return;
  }
  // A dock along the bottom: the window manager takes its 40 pixels from the work area.
  dock_ = XCreateSimpleWindow(dpy, root, 0, 1040, 1920, 40, 0, 0, 0);
  Atom dock_type = XInternAtom(dpy, "_NET_WM_WINDOW_TYPE_DOCK", False);
  XChangeProperty(dpy, dock_, XInternAtom(dpy, "_NET_WM_WINDOW_TYPE", False), XA_ATOM, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(&dock_type), 1);
  set_cardinals(dpy, dock_, "_NET_WM_STRUT", {0, 0, 0, 40});
  set_cardinals(dpy, dock_, "_NET_WM_STRUT_PARTIAL", {0, 0, 0, 40, 0, 0, 0, 0, 0, 0, 0, 1919});
  set_title(dpy, dock_, "dock");
  // Where it asks to be: openbox places a window without a position of its
  // own, and put the dock across the middle of the screen.
  XSizeHints where{};
  where.flags = USPosition | PPosition;
  where.x = 0;
  where.y = 1040;
  XSetWMNormalHints(dpy, dock_, &where);
  // Mapped again until managed: a map while the window manager still starts up can go unseen.
  bool reserved = false;
  for (int attempt = 0; attempt < 10 && !reserved; ++attempt) {
    XUnmapWindow(dpy, dock_);
    XMapWindow(dpy, dock_);
    XFlush(dpy);
    reserved = eventually(
        [&] {
          auto area = property<long>(dpy, root, "_NET_WORKAREA", XA_CARDINAL);
          return area.size() >= 4 && area[3] == 1040;
        },
        2s);
  }
  if (!reserved) {
    error_ = "the dock's strut did not reach the work area";
    return;
  }
  if (compositor == Compositor::Xcompmgr && !set_compositing(true)) return;
  ok_ = true;
}

// A program on the display, or none with error_ saying why.
std::optional<sys::Process> XDesktop::start(const std::string& program, std::vector<std::string> args) {
  sys::ProcessSpec spec;
  spec.program = "/usr/bin/" + program;
  spec.args = std::move(args);
  spec.env = {{"DISPLAY", display_}};
  auto started = sys::Process::spawn(spec);
  if (!started) {
    error_ = program + ": " + started.error();
    return std::nullopt;
  }
  return std::move(*started);
}

bool XDesktop::set_compositing(bool on) {
  if (!conn_ || !conn_->dpy) return false;
  if (on && !compositor_) {
    compositor_ = start("xcompmgr", {});
    if (!compositor_) return false;
  } else if (!on && compositor_) {
    compositor_->kill();
    compositor_.reset();
  }
  // A compositing manager owns this selection; GTK reads it to tell the screen composites.
  Atom selection = XInternAtom(conn_->dpy, "_NET_WM_CM_S0", False);
  if (!eventually([&] { return (XGetSelectionOwner(conn_->dpy, selection) != None) == on; }, 20s)) {
    error_ = on ? "xcompmgr did not start" : "the compositing manager did not stop";
    return false;
  }
  return true;
}

XDesktop::~XDesktop() {
  conn_.reset();
  if (compositor_) compositor_->kill();
  if (wm_) wm_->kill();
  if (server_) server_->kill();
  if (old_display_) {
    setenv("DISPLAY", old_display_->c_str(), 1);
  } else {
    unsetenv("DISPLAY");
  }
}

struct XClient::Impl {
  Display* dpy = nullptr;
  ::Window own = 0;
  std::vector<int> buttons;

  ::Window find(const std::string& title) { return find_titled(dpy, DefaultRootWindow(dpy), title, 0); }
};

XClient::XClient() : impl_(std::make_unique<Impl>()) { impl_->dpy = XOpenDisplay(nullptr); }

XClient::~XClient() {
  if (impl_->dpy) XCloseDisplay(impl_->dpy);
}

bool XClient::ok() const { return impl_->dpy != nullptr; }

std::optional<XRect> XClient::geometry(const std::string& title) {
  ::Window w = impl_->find(title);
  if (!w) return std::nullopt;
  XWindowAttributes attrs{};
  if (!XGetWindowAttributes(impl_->dpy, w, &attrs)) return std::nullopt;
  int x = 0, y = 0;
  ::Window child = 0;
  XTranslateCoordinates(impl_->dpy, w, DefaultRootWindow(impl_->dpy), 0, 0, &x, &y, &child);
  return XRect{x, y, attrs.width, attrs.height};
}

bool XClient::viewable(const std::string& title) {
  ::Window w = impl_->find(title);
  XWindowAttributes attrs{};
  return w && XGetWindowAttributes(impl_->dpy, w, &attrs) && attrs.map_state == IsViewable;
}

bool XClient::save_screen(const XRect& rect, const std::string& png_path) {
  XImage* image = XGetImage(impl_->dpy, DefaultRootWindow(impl_->dpy), rect.x, rect.y, rect.width, rect.height,
                            AllPlanes, ZPixmap);
  if (!image) return false;
  bool ok = write_png(image, false, png_path);
  XDestroyImage(image);
  return ok;
}

bool XClient::save_window(const std::string& title, const std::string& png_path) {
  ::Window w = impl_->find(title);
  XWindowAttributes attrs{};
  if (!w || !XGetWindowAttributes(impl_->dpy, w, &attrs) || attrs.depth != 32) return false;
  XImage* image = XGetImage(impl_->dpy, w, 0, 0, attrs.width, attrs.height, AllPlanes, ZPixmap);
  if (!image) return false;
  bool ok = write_png(image, true, png_path);
  XDestroyImage(image);
  return ok;
}

bool XClient::hold_maps() {
  // A checked request: its error comes back here, not through Xlib's error
  // handler, which is the whole process's and the shell's connection's too.
  xcb_connection_t* c = XGetXCBConnection(impl_->dpy);
  XFlush(impl_->dpy);
  // Map requests of other clients now come here, and stay unanswered.
  const uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT;
  xcb_generic_error_t* error =
      xcb_request_check(c, xcb_change_window_attributes_checked(c, DefaultRootWindow(impl_->dpy), XCB_CW_EVENT_MASK, &mask));
  const bool refused = error && error->error_code == XCB_ACCESS;
  std::free(error);
  return !refused;
}

std::vector<std::string> XClient::net_wm_state(const std::string& title) {
  std::vector<std::string> out;
  ::Window w = impl_->find(title);
  if (!w) return out;
  for (Atom a : property<Atom>(impl_->dpy, w, "_NET_WM_STATE", XA_ATOM)) {
    if (char* name = XGetAtomName(impl_->dpy, a)) {
      out.push_back(name);
      XFree(name);
    }
  }
  return out;
}

std::optional<unsigned long> XClient::net_wm_desktop(const std::string& title) {
  ::Window w = impl_->find(title);
  if (!w) return std::nullopt;
  auto v = property<unsigned long>(impl_->dpy, w, "_NET_WM_DESKTOP", XA_CARDINAL);
  if (v.empty()) return std::nullopt;
  return v[0] & 0xffffffffUL;
}

std::optional<XSizeLimits> XClient::normal_hints(const std::string& title) {
  ::Window w = impl_->find(title);
  if (!w) return std::nullopt;
  ::XSizeHints* hints = XAllocSizeHints();
  long supplied = 0;
  std::optional<XSizeLimits> out;
  if (XGetWMNormalHints(impl_->dpy, w, hints, &supplied)) {
    XSizeLimits h;
    if (hints->flags & PMinSize) {
      h.min_width = hints->min_width;
      h.min_height = hints->min_height;
    }
    if (hints->flags & PMaxSize) {
      h.max_width = hints->max_width;
      h.max_height = hints->max_height;
    }
    out = h;
  }
  XFree(hints);
  return out;
}

std::optional<std::string> XClient::transient_for(const std::string& title) {
  ::Window w = impl_->find(title);
  ::Window owner = 0;
  if (!w || !XGetTransientForHint(impl_->dpy, w, &owner) || !owner) return std::nullopt;
  return utf8_name(impl_->dpy, owner);
}

std::optional<int> XClient::input_rectangles(const std::string& title) {
  ::Window w = impl_->find(title);
  if (!w) return std::nullopt;
  int count = 0, ordering = 0;
  XRectangle* rects = XShapeGetRectangles(impl_->dpy, w, ShapeInput, &count, &ordering);
  if (rects) XFree(rects);
  return count;
}

std::optional<bool> XClient::bounding_shaped(const std::string& title) {
  ::Window w = impl_->find(title);
  if (!w) return std::nullopt;
  Bool bounding = False, clip = False;
  int bx = 0, by = 0, cx = 0, cy = 0;
  unsigned bw = 0, bh = 0, cw = 0, ch = 0;
  if (!XShapeQueryExtents(impl_->dpy, w, &bounding, &bx, &by, &bw, &bh, &clip, &cx, &cy, &cw, &ch)) return std::nullopt;
  return bounding != False;
}

uint32_t root_picture_at(int x, int y) {
  auto r = static_cast<uint32_t>(96 + x % 128), g = static_cast<uint32_t>(96 + y % 128),
       b = static_cast<uint32_t>(96 + (x * 3 + y * 5) % 128);
  return (r << 16) | (g << 8) | b;
}

bool XClient::set_root_picture() {
  Display* dpy = impl_->dpy;
  ::Window root = DefaultRootWindow(dpy);
  XWindowAttributes attrs{};
  if (!XGetWindowAttributes(dpy, root, &attrs) || attrs.depth != 24) return false;
  Pixmap pixmap = XCreatePixmap(dpy, root, attrs.width, attrs.height, attrs.depth);
  XImage* image = XCreateImage(dpy, attrs.visual, attrs.depth, ZPixmap, 0, nullptr, attrs.width, attrs.height, 32, 0);
  if (!image) return false;
  image->data = static_cast<char*>(std::malloc(size_t(image->bytes_per_line) * attrs.height));
  for (int y = 0; y < attrs.height; ++y) {
    for (int x = 0; x < attrs.width; ++x) XPutPixel(image, x, y, root_picture_at(x, y));
  }
  GC gc = XCreateGC(dpy, pixmap, 0, nullptr);
  XPutImage(dpy, pixmap, gc, image, 0, 0, 0, 0, attrs.width, attrs.height);
  XFreeGC(dpy, gc);
  XDestroyImage(image);
  XSetWindowBackgroundPixmap(dpy, root, pixmap);
  XClearWindow(dpy, root);
  for (const char* name : {"_XROOTPMAP_ID", "_XSETROOT_ID"}) {
    XChangeProperty(dpy, root, XInternAtom(dpy, name, False), XA_PIXMAP, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&pixmap), 1);
  }
  XSync(dpy, False);
  return true;
}

std::optional<XRect> XClient::work_area() {
  auto v = property<long>(impl_->dpy, DefaultRootWindow(impl_->dpy), "_NET_WORKAREA", XA_CARDINAL);
  if (v.size() < 4) return std::nullopt;
  return XRect{int(v[0]), int(v[1]), int(v[2]), int(v[3])};
}

std::vector<std::string> XClient::stacking() {
  std::vector<std::string> out;
  for (::Window w : property<::Window>(impl_->dpy, DefaultRootWindow(impl_->dpy), "_NET_CLIENT_LIST_STACKING", XA_WINDOW)) {
    out.push_back(utf8_name(impl_->dpy, w));
  }
  return out;
}

bool XClient::move(const std::string& title, int x, int y) {
  ::Window w = impl_->find(title);
  if (!w) return false;
  XMoveWindow(impl_->dpy, w, x, y);
  XSync(impl_->dpy, False);
  return eventually(
      [&] {
        auto g = geometry(title);
        return g && g->x == x && g->y == y;
      },
      10s);
}

bool XClient::iconify(const std::string& title) {
  ::Window w = impl_->find(title);
  if (!w) return false;
  Status sent = XIconifyWindow(impl_->dpy, w, DefaultScreen(impl_->dpy));
  XFlush(impl_->dpy);
  return sent != 0;
}

bool XClient::open_window(const std::string& title, XRect r) {
  Display* dpy = impl_->dpy;
  impl_->own = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), r.x, r.y, r.width, r.height, 0, 0, 0xffffff);
  XSelectInput(dpy, impl_->own, ButtonPressMask);
  set_title(dpy, impl_->own, title);
  // Where it was asked to be, not where the window manager would place it.
  ::XSizeHints* hints = XAllocSizeHints();
  hints->flags = USPosition | USSize;
  hints->x = r.x;
  hints->y = r.y;
  hints->width = r.width;
  hints->height = r.height;
  XSetWMNormalHints(dpy, impl_->own, hints);
  XFree(hints);
  XMapWindow(dpy, impl_->own);
  XFlush(dpy);
  return eventually([&] { return viewable(title); }, 10s);
}

std::vector<int> XClient::pressed_buttons() {
  Display* dpy = impl_->dpy;
  while (XPending(dpy)) {
    XEvent ev;
    XNextEvent(dpy, &ev);
    if (ev.type == ButtonPress && ev.xbutton.window == impl_->own) impl_->buttons.push_back(int(ev.xbutton.button));
  }
  return impl_->buttons;
}

void XClient::move_pointer(int x, int y) {
  XTestFakeMotionEvent(impl_->dpy, -1, x, y, CurrentTime);
  XSync(impl_->dpy, False);
}

void XClient::click(int button) {
  XTestFakeButtonEvent(impl_->dpy, static_cast<unsigned>(button), True, CurrentTime);
  XTestFakeButtonEvent(impl_->dpy, static_cast<unsigned>(button), False, CurrentTime);
  XSync(impl_->dpy, False);
}

}  // namespace nelvo::testing
