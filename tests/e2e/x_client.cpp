#include "x_client.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/shape.h>

namespace nelvo::testing {
namespace {

::Window find_named(Display* dpy, ::Window w, const std::string& title, int depth) {
  char* name = nullptr;
  if (XFetchName(dpy, w, &name) && name) {
    bool match = title == name;
    XFree(name);
    if (match) return w;
  }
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

}  // namespace

bool press_keys(const std::vector<std::string>& keysyms) {
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) return false;
  std::vector<KeyCode> codes;
  for (const auto& name : keysyms) codes.push_back(XKeysymToKeycode(dpy, XStringToKeysym(name.c_str())));
  for (KeyCode c : codes) XTestFakeKeyEvent(dpy, c, True, CurrentTime);
  for (auto it = codes.rbegin(); it != codes.rend(); ++it) XTestFakeKeyEvent(dpy, *it, False, CurrentTime);
  XSync(dpy, False);
  XCloseDisplay(dpy);
  return true;
}

std::optional<XWindowFacts> window_facts(const std::string& title) {
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) return std::nullopt;
  std::optional<XWindowFacts> facts;
  if (::Window w = find_named(dpy, DefaultRootWindow(dpy), title, 0)) {
    XWindowAttributes attrs{};
    XGetWindowAttributes(dpy, w, &attrs);
    int count = 0, ordering = 0;
    XRectangle* rects = XShapeGetRectangles(dpy, w, ShapeInput, &count, &ordering);
    if (rects) XFree(rects);
    facts = XWindowFacts{attrs.depth, count};
  }
  XCloseDisplay(dpy);
  return facts;
}

}  // namespace nelvo::testing
