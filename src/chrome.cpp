#include "chrome.hpp"

#include "base/log.hpp"
#include "config/load.hpp"
#include "config/publish.hpp"
#include "gate.hpp"
#include "state.hpp"
#include "windows/pool.hpp"

namespace nelvo::chrome {
namespace {

constexpr const char* kTarget = "nelvo_lib::chrome";

shell::MenuItem item(std::string id, std::string text, std::string accelerator = "") {
  shell::MenuItem m;
  m.id = std::move(id);
  m.text = std::move(text);
  m.accelerator = std::move(accelerator);
  return m;
}

shell::MenuItem check_item(std::string id, std::string text, bool checked) {
  shell::MenuItem m = item(std::move(id), std::move(text));
  m.checkable = true;
  m.checked = checked;
  return m;
}

shell::MenuItem separator() {
  shell::MenuItem m;
  m.separator = true;
  return m;
}

// Saves the live record under the configuration lock; announced and the tray
// refreshed on success, the failure logged with `what`.
void save_live(shell::Shell& shell, state::AppState& s, std::unique_lock<std::mutex>& lock, const char* what) {
  auto saved = s.config_publisher->save(s.config->record, config::config_path(s.account_dir));
  if (!saved) {
    LOG_WARN(kTarget, "{} failed: {}", what, saved.error());
    return;
  }
  lock.unlock();
  s.config_publisher->announce(*saved);
  refresh_tray_menu(shell, s);
}

}  // namespace

windows::ScreenEdge bar_edge(windows::Pool& pool) {
  windows::refresh_bar_rect(pool);
  return windows::nearest_edge(pool.geometry.bar_rect, windows::bar_work_area(pool));
}

base::Result<std::vector<shell::MenuItem>> build_tray_menu(state::AppState& s) {
  auto [hotkeys, locked] = s.read_config([](const config::Config& c) { return std::pair{c.hotkeys, c.window.bar_locked}; });
  windows::ScreenEdge edge = windows::ScreenEdge::Bottom;
  if (windows::Pool* pool = windows::pool_of(s.window_host)) {
    std::lock_guard lock(pool->mutex());
    edge = bar_edge(*pool);
  }
  // The accelerator as configured; the menu shows none for one that does not parse.
  auto accelerator = [&hotkeys](const std::string& name) {
    auto it = hotkeys.find(name);
    return it == hotkeys.end() ? std::string() : it->second;
  };
  shell::MenuItem position = item("menu.position", "位置");
  for (const auto& p : kPositionItems) position.submenu.push_back(check_item(std::string(p.id), std::string(p.label), p.edge == edge));
  position.submenu.push_back(separator());
  position.submenu.push_back(item("menu.pos.center", "居中"));
  return std::vector<shell::MenuItem>{
      item("menu.ask", "显示/隐藏工作区", accelerator("workspace_visibility")),
      item("menu.capture", "全屏截图", accelerator("written_capture")),
      item("menu.region", "选区截图", accelerator("written_region")),
      item("menu.listen", "Listen", accelerator("listen_microphone")),
      separator(),
      position,
      check_item("menu.lock", "锁定工作区位置", locked),
      separator(),
      item("menu.settings", "设置", "CmdOrCtrl+,"),
      item("menu.quit", "退出 Orlendo"),
  };
}

void rebuild_tray_menu(shell::Shell& shell, state::AppState& s) {
  auto menu = build_tray_menu(s);
  if (!menu) {
    LOG_WARN(kTarget, "tray menu rebuild failed: {}", menu.error());
    return;
  }
  if (auto set = shell.set_tray_menu(*menu); !set) LOG_WARN(kTarget, "tray menu refresh failed: {}", set.error());
}

void refresh_tray_menu(shell::Shell& shell, state::AppState& s) {
  gate::run_on_main(shell, "refresh_tray_menu", [&shell, &s] { rebuild_tray_menu(shell, s); });
}

base::Result<void> bar_context_menu(shell::Shell& shell, state::AppState& s) {
  auto menu = build_tray_menu(s);
  if (!menu) return std::unexpected(menu.error());
  if (!shell.window("bar")) return base::err("bar window missing");
  return shell.popup_menu("bar", *menu);
}

void save_bar_position(shell::Shell& shell, state::AppState& s) {
  windows::Pool* pool = windows::pool_of(s.window_host);
  if (!pool) return;
  double x = 0, y = 0;
  {
    std::lock_guard lock(pool->mutex());
    if (!pool->bar_window) return;
    windows::refresh_bar_rect(*pool);
    const auto& b = pool->geometry.bar_rect;
    // Where a collapsed bar with the same centre would be.
    x = b.x + (b.width - windows::kBarWidth) / 2;
    y = b.y;
  }
  std::unique_lock lock(s.config->mutex);
  auto& window = s.config->record.window;
  if (window.bar_x == x && window.bar_y == y) return;
  // Kept in memory even when the save fails, so a later save writes them.
  window.bar_x = x;
  window.bar_y = y;
  save_live(shell, s, lock, "persist bar position");
}

void persist_bar_locked(shell::Shell& shell, state::AppState& s, bool locked) {
  std::unique_lock lock(s.config->mutex);
  s.config->record.window.bar_locked = locked;
  save_live(shell, s, lock, "persist bar_locked");
}

}  // namespace nelvo::chrome
