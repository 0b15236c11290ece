#pragma once
// The preset list and the preset palette: a popup beside the bar in which
// the user filters the presets and picks one. The palette commands run only
// while the gate is Main (the command table drops them otherwise).
#include <nlohmann/json.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "shell/shell.hpp"

namespace nelvo::state {
struct AppState;
}

namespace nelvo::commands::presets {

// Logical units.
struct LogicalRect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  bool operator==(const LogicalRect&) const = default;
};

// Where the palette was last opened.
struct PaletteAnchor {
  double x = 0;
  std::optional<double> y;
};

inline constexpr double kPaletteWidth = 300;
inline constexpr double kPaletteMaxHeight = 228;

// The window pool as the palette and the settings reset use it. mutex() is
// the window-pool lock; every other member is used with it held.
class WindowPool {
 public:
  virtual ~WindowPool() = default;
  virtual std::mutex& mutex() = 0;
  virtual std::shared_ptr<shell::Window> bar() = 0;
  virtual std::shared_ptr<shell::Window> palette() = 0;
  // Builds the "palette" window (300 x 228), installs its focus handler
  // (emit_palette_closed) and keeps it in the pool.
  virtual base::Result<std::shared_ptr<shell::Window>> build_palette() = 0;
  // The cached logical rect of the bar.
  virtual LogicalRect bar_rect() = 0;
  virtual bool chat_open() = 0;
  // The logical work area of the monitor that holds the centre of bar_rect.
  virtual LogicalRect bar_work_area() = 0;
  // The mouse cursor's x in physical pixels.
  virtual base::Result<double> cursor_x() = 0;
  // Size first, then position, as window messages to the main thread.
  virtual void set_logical_rect(shell::Window& window, const LogicalRect& rect) = 0;
  // On the main thread: the collapsed bar back to the centre of its work area.
  virtual void recenter_bar() = 0;

  std::optional<PaletteAnchor> palette_anchor;
  double palette_height = kPaletteMaxHeight;
  bool palette_focused = false;
};

// The palette's rect for an anchor: clamped into the work area, beside the
// bar on the side with more room (below on a tie), or above the anchor point
// while the chat panel is open.
LogicalRect place_palette(const LogicalRect& work, const LogicalRect& bar, const PaletteAnchor& anchor, double height,
                          bool chat_open);

base::Result<nlohmann::json> presets_list(state::AppState& s);

struct OpenRequest {
  std::optional<double> anchor_x;
  std::optional<double> anchor_y;
  std::optional<std::string> query;
  std::optional<bool> focused;
};
void presets_palette_open(shell::Shell& shell, state::AppState& s, const OpenRequest& request);
void presets_palette_query(shell::Shell& shell, state::AppState& s, const std::string& query);
void presets_palette_key(shell::Shell& shell, state::AppState& s, const std::string& key);
void presets_palette_height(state::AppState& s, double height);
void presets_palette_select(shell::Shell& shell, state::AppState& s, const std::string& id);
void presets_palette_close(shell::Shell& shell, state::AppState& s);

// The palette's focus handler, run on the main thread; it never waits for the pool lock.
void emit_palette_closed(shell::Shell& shell, WindowPool& pool, bool focus_gained);

}  // namespace nelvo::commands::presets
