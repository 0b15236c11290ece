#include "windows/geometry.hpp"

#include <fmt/format.h>

#include <cmath>
#include <limits>

#include "base/panic.hpp"

namespace nelvo::windows {
std::string number_text(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  if (v == std::floor(v) && std::fabs(v) < 1e15) return fmt::format("{:.1f}", v);
  return fmt::format("{}", v);
}

const char* edge_name(ScreenEdge edge) {
  switch (edge) {
    case ScreenEdge::Left: return "left";
    case ScreenEdge::Right: return "right";
    case ScreenEdge::Top: return "top";
    case ScreenEdge::Bottom: return "bottom";
  }
  return "bottom";
}

double clamp(double v, double lo, double hi) {
  if (std::isnan(lo) || std::isnan(hi) || lo > hi) {
    base::panic("min > max, or either was NaN. min = " + number_text(lo) + ", max = " + number_text(hi));
  }
  if (v < lo) return lo;
  if (v > hi) return hi;
  return v;
}

double panel_room(const LogicalRect& b, ScreenEdge edge, bool centered, const LogicalRect& a) {
  if (centered) {
    double c = b.y + b.height / 2;
    return 2 * std::fmin(c - a.y, a.y + a.height - c);
  }
  if (edge == ScreenEdge::Top) return b.y + b.height - a.y;
  return a.y + a.height - b.y;
}

LogicalRect chat_panel_rect(const LogicalRect& b, ScreenEdge edge, bool centered, double extra, const LogicalRect& a) {
  double m = b.height + 40;
  double r = b.height + extra;
  // fmin and fmax take the other operand when one is NaN.
  double max_height = std::fmax(std::fmin(panel_room(b, edge, centered, a), 0.6 * a.height), m);
  double h = clamp(r, m, max_height);
  double y = centered ? b.y + b.height / 2 - h / 2 : edge == ScreenEdge::Top ? b.y + b.height - h : b.y;
  double x = a.width <= kPanelWidth ? a.x : clamp(b.x + b.width / 2 - kPanelWidth / 2, a.x, a.x + a.width - kPanelWidth);
  return {x, y, kPanelWidth, h};
}

PanelChoice choose_panel(const LogicalRect& b, const LogicalRect& a) {
  double above = b.y - a.y;
  double below = a.y + a.height - (b.y + b.height);
  double c = b.y + b.height / 2;
  double threshold = 0.15 * a.height;
  PanelChoice choice;
  choice.edge = above > below ? ScreenEdge::Top : ScreenEdge::Bottom;
  choice.centered = c - a.y >= threshold && a.y + a.height - c >= threshold;
  choice.extra = std::fmax(0.3 * a.height - kBarHeight, 40);
  return choice;
}

SizeLimits size_limits(const BarGeometry& g, const LogicalRect& a) {
  if (!g.chat_open) return {g.bar_rect.width, kBarHeight, kBarHeight};
  double min_height = std::fmax(0.3 * a.height, 104);
  double max_height = std::fmin(panel_room(g.bar_rect, g.chat_edge, g.chat_centered, a), 0.6 * a.height);
  max_height = std::fmax(std::fmax(max_height, min_height), 1);
  return {kPanelWidth, min_height, max_height};
}

ScreenEdge nearest_edge(const LogicalRect& b, const LogicalRect& a) {
  double cx = b.x + b.width / 2, cy = b.y + b.height / 2;
  // In tie order: the first of equal distances wins.
  const std::pair<ScreenEdge, double> distances[] = {
      {ScreenEdge::Bottom, std::fabs(a.y + a.height - cy)},
      {ScreenEdge::Left, std::fabs(cx - a.x)},
      {ScreenEdge::Right, std::fabs(a.x + a.width - cx)},
      {ScreenEdge::Top, std::fabs(cy - a.y)},
  };
  auto best = distances[0];
  for (const auto& d : distances) {
    if (d.second < best.second) best = d;
  }
  return best.first;
}

LogicalRect clamp_into(const LogicalRect& r, const LogicalRect& a) {
  double x = r.width >= a.width ? a.x : clamp(r.x, a.x, a.x + a.width - r.width);
  double y = r.height >= a.height ? a.y : clamp(r.y, a.y, a.y + a.height - r.height);
  return {x, y, r.width, r.height};
}

bool contains(const LogicalRect& a, double x, double y) {
  return x >= a.x && x <= a.x + a.width && y >= a.y && y <= a.y + a.height;
}

LogicalRect logical_work_area(const shell::Monitor& m) {
  double s = m.scale > 0 ? m.scale : 1.0;
  return {m.work_area.x / s, m.work_area.y / s, m.work_area.width / s, m.work_area.height / s};
}

std::optional<LogicalRect> primary_area(const std::vector<shell::Monitor>& monitors) {
  if (monitors.empty()) return std::nullopt;
  for (const auto& m : monitors) {
    if (m.primary) return logical_work_area(m);
  }
  return logical_work_area(monitors.front());
}

std::optional<LogicalRect> work_area_at(const std::vector<shell::Monitor>& monitors, double x, double y) {
  for (const auto& m : monitors) {
    auto area = logical_work_area(m);
    if (contains(area, x, y)) return area;
  }
  return primary_area(monitors);
}

std::optional<LogicalRect> logical_rect(shell::Window& window) {
  if (window.read_minimized().value_or(false)) return std::nullopt;
  double scale = window.scale_factor();
  if (!(std::isnormal(scale) && scale > 0)) base::panic("assertion failed: validate_scale_factor(scale_factor)");
  auto g = window.geometry();
  if (!g) return std::nullopt;
  LogicalRect r{g->x / scale, g->y / scale, g->width / scale, g->height / scale};
  if (!(std::isfinite(r.width) && r.width > 0 && std::isfinite(r.height) && r.height > 0)) return std::nullopt;
  return r;
}

void set_logical_rect(shell::Window& window, const LogicalRect& rect) {
  double scale = window.scale_factor();
  if (!(scale > 0)) scale = 1.0;
  auto physical = [scale](double v) { return static_cast<int>(std::lround(v * scale)); };
  (void)window.set_size(physical(std::fmax(rect.width, 1)), physical(std::fmax(rect.height, 1)));
  (void)window.set_position(physical(rect.x), physical(rect.y));
}

}  // namespace nelvo::windows
