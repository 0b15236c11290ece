// Monitors and the pointer: RandR names the monitors and gives their order,
// GDK adds each one's work area and scale.
#include <X11/Xlib-xcb.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include "shell/gtk/gtk_shell_impl.hpp"
#include "sys/linux/randr_monitors.hpp"

namespace nelvo::shell::gtk {
namespace {

Rect scaled(const GdkRectangle& r, int scale) { return Rect{r.x * scale, r.y * scale, r.width * scale, r.height * scale}; }

Monitor from_gdk(GdkMonitor* monitor) {
  Monitor m;
  int scale = std::max(1, gdk_monitor_get_scale_factor(monitor));
  GdkRectangle g, work;
  gdk_monitor_get_geometry(monitor, &g);
  gdk_monitor_get_workarea(monitor, &work);
  if (const char* model = gdk_monitor_get_model(monitor)) m.name = model;
  m.geometry = scaled(g, scale);
  m.work_area = scaled(work, scale);
  m.scale = scale;
  m.primary = gdk_monitor_is_primary(monitor);
  return m;
}

}  // namespace

base::Result<std::vector<Monitor>> GtkShell::Impl::monitor_list() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return base::err("no display");
  std::vector<Monitor> from_gdk_list;
  for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
    if (GdkMonitor* monitor = gdk_display_get_monitor(display, i)) from_gdk_list.push_back(from_gdk(monitor));
  }
  Display* x = GDK_IS_X11_DISPLAY(display) ? GDK_DISPLAY_XDISPLAY(display) : nullptr;
  auto randr = x ? sys::linux_impl::randr_monitors(XGetXCBConnection(x), DefaultRootWindow(x))
                 : base::Result<std::vector<sys::linux_impl::RandrMonitor>>(base::err("no X display"));
  if (!randr) {
    if (from_gdk_list.empty()) return std::unexpected(randr.error());
    return from_gdk_list;
  }
  std::vector<Monitor> out;
  for (const auto& r : *randr) {
    Monitor m{r.name, {r.x, r.y, r.width, r.height}, {r.x, r.y, r.width, r.height}, 1.0, r.primary};
    for (const auto& g : from_gdk_list) {
      if (g.geometry == m.geometry) {
        m.work_area = g.work_area;
        m.scale = g.scale;
      }
    }
    out.push_back(std::move(m));
  }
  return out;
}

base::Result<std::vector<Monitor>> GtkShell::monitors() const {
  Impl& s = *impl_;
  return s.on_main_sync<std::vector<Monitor>>([&s] { return s.monitor_list(); });
}

base::Result<std::optional<Monitor>> GtkShell::primary_monitor() const {
  auto all = monitors();
  if (!all) return std::unexpected(all.error());
  for (const auto& m : *all) {
    if (m.primary) return std::optional(m);
  }
  return std::optional<Monitor>();
}

base::Result<Point> GtkShell::cursor_position() const {
  return impl_->on_main_sync<Point>([]() -> base::Result<Point> {
    GdkDisplay* display = gdk_display_get_default();
    GdkSeat* seat = display ? gdk_display_get_default_seat(display) : nullptr;
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!pointer) return base::err("no pointer");
    int x = 0, y = 0;
    GdkScreen* screen = nullptr;
    gdk_device_get_position(pointer, &screen, &x, &y);
    GdkMonitor* monitor = gdk_display_get_monitor_at_point(display, x, y);
    int scale = monitor ? std::max(1, gdk_monitor_get_scale_factor(monitor)) : 1;
    return Point{static_cast<double>(x * scale), static_cast<double>(y * scale)};
  });
}

}  // namespace nelvo::shell::gtk
