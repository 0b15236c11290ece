// Global shortcuts as passive key grabs on the X root window. With detectable
// auto-repeat a held key gives repeated presses and one release.
#include "shell/gtk/gtk_shell_impl.hpp"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include "shell/gtk/accelerator.hpp"

namespace nelvo::shell::gtk {
namespace {

// Caps Lock and Num Lock must not stop a shortcut.
constexpr unsigned kLockVariants[] = {0, LockMask, Mod2Mask, LockMask | Mod2Mask};

unsigned x_modifiers(unsigned mods) {
  unsigned x = 0;
  if (mods & kCtrl) x |= ControlMask;
  if (mods & kShift) x |= ShiftMask;
  if (mods & kAlt) x |= Mod1Mask;
  if (mods & kSuper) x |= Mod4Mask;
  return x;
}

std::string canonical(const Accelerator& acc) {
  return std::to_string(acc.modifiers) + "+" + acc.keysym;
}

GdkFilterReturn key_filter(GdkXEvent* xevent, GdkEvent*, gpointer self) {
  auto* impl = static_cast<GtkShell::Impl*>(self);
  auto* ev = static_cast<XEvent*>(xevent);
  if (ev->type != KeyPress && ev->type != KeyRelease) return GDK_FILTER_CONTINUE;
  int keycode = static_cast<int>(ev->xkey.keycode);
  if (ev->type == KeyPress) {
    unsigned state = ev->xkey.state & ~(LockMask | Mod2Mask);
    for (auto& [name, grab] : impl->shortcuts) {
      if (grab.keycode == keycode && grab.modifiers == state) {
        grab.down = true;
        auto handler = grab.handler;
        impl->guarded([&] { handler(ShortcutState::Pressed); });
        return GDK_FILTER_REMOVE;
      }
    }
    return GDK_FILTER_CONTINUE;
  }
  // A release matches by key alone: the modifiers may have been let go first.
  std::vector<ShortcutHandler> released;
  for (auto& [name, grab] : impl->shortcuts) {
    if (grab.keycode != keycode || !grab.down) continue;
    grab.down = false;
    released.push_back(grab.handler);
  }
  // Called after the walk: a handler may change the shortcuts.
  for (auto& handler : released) impl->guarded([&] { handler(ShortcutState::Released); });
  return released.empty() ? GDK_FILTER_CONTINUE : GDK_FILTER_REMOVE;
}

}  // namespace

base::Result<void> GtkShell::register_shortcut(const std::string& accelerator, ShortcutHandler handler) {
  auto acc = parse_accelerator(accelerator);
  if (!acc) return std::unexpected(acc.error());
  Impl& s = *impl_;
  return s.on_main_sync<void>([&s, acc = *acc, accelerator, handler]() -> base::Result<void> {
    GdkDisplay* display = gdk_display_get_default();
    Display* dpy = GDK_DISPLAY_XDISPLAY(display);
    KeySym sym = XStringToKeysym(acc.keysym.c_str());
    int keycode = sym == NoSymbol ? 0 : XKeysymToKeycode(dpy, sym);
    if (keycode == 0) return base::err("the key of " + accelerator + " is not on this keyboard");
    std::string key = canonical(acc);
    if (s.shortcuts.count(key)) return base::err("the shortcut " + accelerator + " is already registered");
    ::Window root = DefaultRootWindow(dpy);
    unsigned mods = x_modifiers(acc.modifiers);
    gdk_x11_display_error_trap_push(display);
    for (unsigned variant : kLockVariants) {
      XGrabKey(dpy, keycode, mods | variant, root, False, GrabModeAsync, GrabModeAsync);
    }
    XSync(dpy, False);
    if (gdk_x11_display_error_trap_pop(display) != 0) {
      gdk_x11_display_error_trap_push(display);
      for (unsigned variant : kLockVariants) XUngrabKey(dpy, keycode, mods | variant, root);
      XSync(dpy, False);
      gdk_x11_display_error_trap_pop_ignored(display);
      return base::err("the shortcut " + accelerator + " is taken by another program");
    }
    if (!s.filter_installed) {
      Bool supported = False;
      XkbSetDetectableAutoRepeat(dpy, True, &supported);
      gdk_window_add_filter(gdk_get_default_root_window(), key_filter, &s);
      s.filter_installed = true;
    }
    s.shortcuts[key] = Impl::Grab{mods, keycode, handler, false};
    return {};
  });
}

base::Result<void> GtkShell::unregister_shortcut(const std::string& accelerator) {
  auto acc = parse_accelerator(accelerator);
  if (!acc) return std::unexpected(acc.error());
  Impl& s = *impl_;
  return s.on_main_sync<void>([&s, acc = *acc, accelerator]() -> base::Result<void> {
    auto it = s.shortcuts.find(canonical(acc));
    if (it == s.shortcuts.end()) return base::err("the shortcut " + accelerator + " is not registered");
    GdkDisplay* display = gdk_display_get_default();
    Display* dpy = GDK_DISPLAY_XDISPLAY(display);
    gdk_x11_display_error_trap_push(display);
    for (unsigned variant : kLockVariants) {
      XUngrabKey(dpy, it->second.keycode, it->second.modifiers | variant, DefaultRootWindow(dpy));
    }
    XSync(dpy, False);
    gdk_x11_display_error_trap_pop_ignored(display);
    s.shortcuts.erase(it);
    return {};
  });
}

void GtkShell::Impl::release_shortcuts() {
  if (filter_installed) gdk_window_remove_filter(gdk_get_default_root_window(), key_filter, this);
  if (!shortcuts.empty()) {
    GdkDisplay* display = gdk_display_get_default();
    Display* dpy = GDK_DISPLAY_XDISPLAY(display);
    gdk_x11_display_error_trap_push(display);
    for (const auto& [name, grab] : shortcuts) {
      for (unsigned variant : kLockVariants) XUngrabKey(dpy, grab.keycode, grab.modifiers | variant, DefaultRootWindow(dpy));
    }
    XSync(dpy, False);
    gdk_x11_display_error_trap_pop_ignored(display);
  }
}

}  // namespace nelvo::shell::gtk
