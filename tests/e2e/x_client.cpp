#include "x_client.hpp"

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/shape.h>
#include <poll.h>


namespace nelvo::testing {
namespace {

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

}  // namespace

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

}  // namespace nelvo::testing
