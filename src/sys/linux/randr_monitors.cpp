#include "sys/linux/randr_monitors.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

namespace nelvo::sys::linux_impl {

base::Result<std::vector<RandrMonitor>> randr_monitors(_XDisplay* display) {
  if (!display) return base::err("no X display");
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  if (!XRRQueryExtension(display, &event_base, &error_base) || !XRRQueryVersion(display, &major, &minor) ||
      major < 1 || (major == 1 && minor < 5)) {
    return base::err("the X server has no RandR 1.5");
  }
  int count = 0;
  XRRMonitorInfo* info = XRRGetMonitors(display, DefaultRootWindow(display), True, &count);
  if (!info) return base::err("the X server did not list its monitors");
  std::vector<RandrMonitor> out;
  for (int i = 0; i < count; ++i) {
    RandrMonitor m;
    if (char* name = XGetAtomName(display, info[i].name)) {
      m.name = name;
      XFree(name);
    }
    m.x = info[i].x;
    m.y = info[i].y;
    m.width = info[i].width;
    m.height = info[i].height;
    m.primary = info[i].primary;
    out.push_back(std::move(m));
  }
  XRRFreeMonitors(info);
  return out;
}

}  // namespace nelvo::sys::linux_impl
