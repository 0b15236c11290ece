#pragma once
// The program's chrome: the tray menu (also the bar's context menu), its
// rebuilds, the bar's nearest edge, and the saved bar position and lock.
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "shell/shell.hpp"
#include "windows/geometry.hpp"

namespace nelvo::state {
struct AppState;
}
namespace nelvo::windows {
class Pool;
}

namespace nelvo::chrome {

struct PositionItem {
  std::string_view id;
  std::string_view label;
  windows::ScreenEdge edge;
};
// The position submenu's four edges, shared with the menu dispatch.
inline constexpr PositionItem kPositionItems[] = {
    {"menu.pos.top", "顶部", windows::ScreenEdge::Top},
    {"menu.pos.bottom", "底部", windows::ScreenEdge::Bottom},
    {"menu.pos.left", "左侧", windows::ScreenEdge::Left},
    {"menu.pos.right", "右侧", windows::ScreenEdge::Right},
};

// The edge of the work area nearest to the bar; the caller holds the pool lock.
windows::ScreenEdge bar_edge(windows::Pool& pool);

// The menu from the configured accelerators (as written), the bar's edge and the lock.
base::Result<std::vector<shell::MenuItem>> build_tray_menu(state::AppState& s);
// Main thread: the tray gets a new menu; failures are logged.
void rebuild_tray_menu(shell::Shell& shell, state::AppState& s);
// From any thread: hands the rebuild to the main thread.
void refresh_tray_menu(shell::Shell& shell, state::AppState& s);
// The menu popped up over the bar at the pointer.
base::Result<void> bar_context_menu(shell::Shell& shell, state::AppState& s);

// Main thread, 400 ms after the bar stopped: the collapsed bar's position saved.
void save_bar_position(shell::Shell& shell, state::AppState& s);
// Stores and saves `window.bar_locked`.
void persist_bar_locked(shell::Shell& shell, state::AppState& s, bool locked);

}  // namespace nelvo::chrome
