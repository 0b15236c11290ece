#pragma once
// The window pool as the preset palette and the settings reset use it.
#include <memory>
#include <mutex>
#include <optional>

#include "base/result.hpp"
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
  // (commands::presets::emit_palette_closed) and keeps it in the pool.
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

}  // namespace nelvo::windows
