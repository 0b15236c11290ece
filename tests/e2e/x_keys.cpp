#include "x_keys.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace nelvo::testing {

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

}  // namespace nelvo::testing
