#pragma once
// The preset palette: a popup beside the bar in which
// the user filters the presets and picks one. The palette commands run only
// while the gate is Main (the command table drops them otherwise).
#include <nlohmann/json.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "shell/shell.hpp"
#include "windows/pool.hpp"

namespace nelvo::state {
struct AppState;
}

namespace nelvo::commands::presets {

using windows::emit_palette_closed;
using windows::kPaletteMaxHeight;
using windows::kPaletteWidth;
using windows::LogicalRect;
using windows::PaletteAnchor;
using windows::WindowPool;

// The palette's rect for an anchor: clamped into the work area, beside the
// bar on the side with more room (below on a tie), or above the anchor point
// while the chat panel is open.
LogicalRect place_palette(const LogicalRect& work, const LogicalRect& bar, const PaletteAnchor& anchor, double height,
                          bool chat_open);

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

}  // namespace nelvo::commands::presets
