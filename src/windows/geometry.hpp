#pragma once
// The workspace's geometry in logical units: the constants, the bar's cached
// rectangle with the chat panel state, work areas, the panel rule, size
// limits, keeping the bar on screen and its nearest edge, and the two window
// primitives (read and apply a logical rectangle).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "shell/shell.hpp"

namespace nelvo::windows {

// Logical units.
struct LogicalRect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  bool operator==(const LogicalRect&) const = default;
};

inline constexpr double kBarWidth = 172;
inline constexpr double kBarHeight = 64;
inline constexpr double kExpandedWidth = 600;
inline constexpr double kPanelWidth = 600;
inline constexpr double kEdgeMargin = 12;
inline constexpr double kNudgeStep = 60;
inline constexpr double kAlertWidth = 340;
inline constexpr double kAlertHeight = 100;
inline constexpr LogicalRect kFallbackWorkArea{0, 0, 1920, 1080};

// Work-area edges; as the panel's direction only top and bottom occur.
enum class ScreenEdge : uint8_t { Left = 0, Right = 1, Top = 2, Bottom = 3 };
const char* edge_name(ScreenEdge edge);

// The bar's rectangle while the panel is closed and the panel state.
struct BarGeometry {
  LogicalRect bar_rect;
  bool chat_open = false;
  bool chat_centered = false;
  ScreenEdge chat_edge = ScreenEdge::Bottom;
  double chat_extra = 480;
};

// A number as log and panic texts write it: "64.0", "0.5", "NaN", "inf".
std::string number_text(double v);

// v within [lo, hi]; NaN bounds or lo > hi are a broken invariant (panics).
double clamp(double v, double lo, double hi);

// The room the panel may take: around the bar's centre line, above or below it.
double panel_room(const LogicalRect& bar, ScreenEdge edge, bool centered, const LogicalRect& area);
// The panel's rectangle for a bar, its direction and content height.
LogicalRect chat_panel_rect(const LogicalRect& bar, ScreenEdge edge, bool centered, double extra,
                            const LogicalRect& area);
// The panel state chosen when it opens (edge, centred, content height).
struct PanelChoice {
  ScreenEdge edge = ScreenEdge::Bottom;
  bool centered = false;
  double extra = 0;
};
PanelChoice choose_panel(const LogicalRect& bar, const LogicalRect& area);

struct SizeLimits {
  double width = 0;
  double min_height = 0;
  double max_height = 0;
};
SizeLimits size_limits(const BarGeometry& g, const LogicalRect& area);

// The edge of `area` nearest to the bar's centre; ties go bottom, left, right, top.
ScreenEdge nearest_edge(const LogicalRect& bar, const LogicalRect& area);
// `rect` moved into `area` as the bar is kept on screen (a rect larger than
// the area sticks to its left or top).
LogicalRect clamp_into(const LogicalRect& rect, const LogicalRect& area);

bool contains(const LogicalRect& area, double x, double y);
// A monitor's work area in its own logical units.
LogicalRect logical_work_area(const shell::Monitor& monitor);

// The work area holding the point, else the primary's, else the first; none
// for an empty list.
std::optional<LogicalRect> work_area_at(const std::vector<shell::Monitor>& monitors, double x, double y);
// The primary's work area, else the first's; none for an empty list.
std::optional<LogicalRect> primary_area(const std::vector<shell::Monitor>& monitors);

// The window's outer rectangle over its scale factor; none when minimized
// or unreadable.
std::optional<LogicalRect> logical_rect(shell::Window& window);
// Size first (at least 1 x 1), then position; failures are ignored.
void set_logical_rect(shell::Window& window, const LogicalRect& rect);

}  // namespace nelvo::windows
