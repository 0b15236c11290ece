#include "commands/presets.hpp"

#include <algorithm>

#include "base/log.hpp"
#include "config/json.hpp"
#include "config/presets.hpp"
#include "state.hpp"

namespace nelvo::commands::presets {
namespace {

namespace cfg = ::nelvo::config;
constexpr double kGap = 8;
constexpr double kPaletteMinHeight = 64;

// The palette window's events go to it; the bar learns the outcome.
void emit_to_palette(shell::Shell& shell, std::string_view event, const nlohmann::json& payload) {
  (void)shell.emit_to("palette", event, payload);
}

// Call with the pool lock held.
void close_palette(shell::Shell& shell, WindowPool& pool) {
  pool.palette_focused = false;
  if (auto palette = pool.palette()) (void)palette->hide();
  (void)shell.emit_to("bar", "bar:palette-closed", nullptr);
  if (auto bar = pool.bar()) (void)bar->focus();
}

// A bar position in logical units, when the window can tell it.
std::optional<double> bar_logical(shell::Window& bar, bool vertical, double offset) {
  auto geometry = bar.geometry();
  double scale = bar.scale_factor();
  if (!geometry || !(scale > 0)) return std::nullopt;
  return (vertical ? geometry->y : geometry->x) / scale + offset;
}

void place(WindowPool& pool, shell::Window& palette, const PaletteAnchor& anchor) {
  auto rect = place_palette(pool.bar_work_area(), pool.bar_rect(), anchor, pool.palette_height, pool.chat_open());
  pool.set_logical_rect(palette, rect);
}

}  // namespace

LogicalRect place_palette(const LogicalRect& work, const LogicalRect& bar, const PaletteAnchor& anchor, double height,
                          bool chat_open) {
  double x = work.width > kPaletteWidth ? std::clamp(anchor.x, work.x, work.x + work.width - kPaletteWidth) : work.x;
  double y0;
  if (anchor.y && chat_open) {
    y0 = *anchor.y - height - kGap;
  } else {
    double below = (work.y + work.height) - (bar.y + bar.height);
    double above = bar.y - work.y;
    y0 = below < above ? bar.y - height - kGap : bar.y + bar.height + kGap;
  }
  double y = height < work.height ? std::clamp(y0, work.y, work.y + work.height - height) : work.y;
  return {x, y, kPaletteWidth, height};
}

void presets_palette_open(shell::Shell& shell, state::AppState& s, const OpenRequest& request) {
  if (!s.window_pool) return;
  WindowPool& pool = *s.window_pool;
  std::lock_guard lock(pool.mutex());
  auto palette = pool.palette();
  if (!palette) {
    auto built = pool.build_palette();
    if (!built) {
      LOG_WARN("nelvo_lib::windows::pool", "windows: palette build failed: {}", built.error());
      return;
    }
    palette = *built;
  }
  auto bar = pool.bar();
  std::optional<double> x;
  if (bar && request.anchor_x) x = bar_logical(*bar, false, *request.anchor_x);
  if (!x && bar) {
    auto cursor = pool.cursor_x();
    double scale = bar->scale_factor();
    if (cursor && scale > 0) x = *cursor / scale;
  }
  if (!x) {
    auto rect = pool.bar_rect();
    x = rect.x + rect.width * 0.5;
  }
  std::optional<double> y;
  if (bar && request.anchor_y) y = bar_logical(*bar, true, *request.anchor_y);
  pool.palette_anchor = PaletteAnchor{*x, y};
  place(pool, *palette, *pool.palette_anchor);

  bool focused = request.focused.value_or(true);
  pool.palette_focused = focused;
  (void)palette->show();
  if (focused) (void)palette->focus();
  emit_to_palette(shell, "palette:open", {{"query", request.query ? nlohmann::json(*request.query) : nullptr}});
}

void presets_palette_query(shell::Shell& shell, state::AppState& s, const std::string& query) {
  std::unique_lock<std::mutex> lock;
  if (s.window_pool) lock = std::unique_lock(s.window_pool->mutex());
  emit_to_palette(shell, "palette:query", {{"query", query}});
}

void presets_palette_key(shell::Shell& shell, state::AppState& s, const std::string& key) {
  std::unique_lock<std::mutex> lock;
  if (s.window_pool) lock = std::unique_lock(s.window_pool->mutex());
  emit_to_palette(shell, "palette:key", {{"key", key}});
}

void presets_palette_height(state::AppState& s, double height) {
  if (!s.window_pool) return;
  WindowPool& pool = *s.window_pool;
  std::lock_guard lock(pool.mutex());
  double h = std::clamp(height, kPaletteMinHeight, kPaletteMaxHeight);
  pool.palette_height = std::min(h, std::max(pool.bar_work_area().height, 1.0));
  auto palette = pool.palette();
  if (!palette || !palette->is_visible()) return;
  PaletteAnchor anchor;
  if (pool.palette_anchor) {
    anchor = *pool.palette_anchor;
  } else {
    auto rect = pool.bar_rect();
    anchor.x = rect.x + rect.width * 0.5;
  }
  place(pool, *palette, anchor);
}

void presets_palette_select(shell::Shell& shell, state::AppState& s, const std::string& id) {
  std::optional<cfg::Preset> preset;
  {
    std::lock_guard lock(s.config->mutex);
    preset = cfg::find_preset(id, s.config->record.prompts.custom);
  }
  presets_palette_close(shell, s);
  if (preset) (void)shell.emit_to("bar", "bar:preset-pick", nlohmann::json::parse(cfg::preset_json(*preset).dump()));
}

void presets_palette_close(shell::Shell& shell, state::AppState& s) {
  if (!s.window_pool) {
    (void)shell.emit_to("bar", "bar:palette-closed", nullptr);
    return;
  }
  std::lock_guard lock(s.window_pool->mutex());
  close_palette(shell, *s.window_pool);
}

}  // namespace nelvo::commands::presets
