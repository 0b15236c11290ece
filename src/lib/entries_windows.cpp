// Entries of the window, alert and tray commands.
#include "chrome.hpp"
#include "lib/entries.hpp"
#include "lib/entries_windows.hpp"
#include "windows/pool.hpp"
#include "windows/reveal.hpp"

namespace nelvo::lib {
namespace {

// Runs `section` under the pool lock; nothing before the start-up windows exist.
template <class F>
void with_pool(state::AppState& s, F&& section) {
  if (windows::Pool* pool = windows::pool_of(s.window_host)) {
    std::lock_guard lock(pool->mutex());
    section(*pool);
  }
}

std::optional<windows::ScreenEdge> edge_named(const std::string& name) {
  for (auto edge : {windows::ScreenEdge::Top, windows::ScreenEdge::Right, windows::ScreenEdge::Bottom,
                    windows::ScreenEdge::Left}) {
    if (name == windows::edge_name(edge)) return edge;
  }
  return std::nullopt;
}

base::Result<Json> null_or_error(const base::Result<void>& r) {
  if (!r) return std::unexpected(r.error());
  return nullptr;
}

}  // namespace

base::Result<Json> invoke_prefs_mode(CommandContext& ctx) {
  NELVO_TRY(s, ctx.state());
  Json answer = Json{{"mode", ""}, {"section", ""}};
  with_pool(*s, [&](windows::Pool& pool) { answer = Json{{"mode", pool.shown_prefs_mode}, {"section", pool.shown_prefs_section}}; });
  return answer;
}

base::Result<Json> invoke_window_hide_prefs(CommandContext& ctx) {
  NELVO_TRY(s, ctx.state());
  windows::pool::request_prefs_window(ctx.shell, s->window_host, windows::PrefsRequest{false, "", ""});
  return nullptr;
}

base::Result<Json> invoke_window_show_onboarding(CommandContext& ctx) {
  NELVO_TRY(s, ctx.state());
  windows::pool::show_prefs(ctx.shell, s->window_host, "onboarding", std::nullopt);
  return nullptr;
}

base::Result<Json> invoke_window_show_settings(CommandContext& ctx) {
  NELVO_TRY(section, ctx.args.opt_string("section"));
  NELVO_TRY(s, ctx.state());
  windows::pool::show_prefs(ctx.shell, s->window_host, "settings", std::move(section));
  return nullptr;
}

base::Result<Json> invoke_window_return_to_workspace(CommandContext& ctx) {
  NELVO_TRY(s, ctx.state());
  return null_or_error(windows::pool::return_to_workspace(ctx.shell, s->window_host));
}

base::Result<Json> invoke_window_focus_bar(CommandContext& ctx) {
  NELVO_TRY(s, ctx.state());
  windows::reveal::reveal_bar(ctx.shell, s->window_host);
  return nullptr;
}

base::Result<Json> invoke_window_toggle_visibility(CommandContext& ctx) {
  NELVO_TRY(s, ctx.state());
  if (auto gated = ctx.gated(*s)) return *gated;
  windows::toggle_workspace_visibility(ctx.shell, s->window_host);
  return nullptr;
}

base::Result<Json> invoke_window_set_chat_open(CommandContext& ctx) {
  NELVO_TRY(open, ctx.args.boolean("open"));
  NELVO_TRY(s, ctx.state());
  // Opening while the gate is not Main is dropped (and logged) inside.
  with_pool(*s, [&](windows::Pool& pool) { windows::set_chat_open(pool, open); });
  return nullptr;
}

base::Result<Json> invoke_window_toggle_all(CommandContext& ctx) {
  NELVO_TRY(s, ctx.state());
  with_pool(*s, [](windows::Pool& pool) { windows::set_chat_open(pool, !pool.geometry.chat_open); });
  return nullptr;
}

base::Result<Json> invoke_window_adjust_height(CommandContext& ctx) {
  NELVO_TRY(height, ctx.args.number("height"));
  NELVO_TRY(s, ctx.state());
  with_pool(*s, [&](windows::Pool& pool) { windows::adjust_height(pool, height); });
  return nullptr;
}

base::Result<Json> invoke_window_set_bar_expanded(CommandContext& ctx) {
  NELVO_TRY(expanded, ctx.args.boolean("expanded"));
  NELVO_TRY(s, ctx.state());
  with_pool(*s, [&](windows::Pool& pool) { windows::set_bar_expanded(pool, expanded); });
  return nullptr;
}

base::Result<Json> invoke_window_snap_edge(CommandContext& ctx) {
  NELVO_TRY(name, ctx.args.string("edge"));
  auto edge = edge_named(name);
  if (!edge) return base::err("unknown edge " + name);
  NELVO_TRY(s, ctx.state());
  if (windows::Pool* pool = windows::pool_of(s->window_host)) windows::movement::snap_bar_to_edge(*pool, *edge);
  return nullptr;
}

base::Result<Json> invoke_window_recenter(CommandContext& ctx) {
  NELVO_TRY(s, ctx.state());
  with_pool(*s, [](windows::Pool& pool) { windows::movement::recenter_bar(pool); });
  chrome::refresh_tray_menu(ctx.shell, *s);
  return nullptr;
}

base::Result<Json> invoke_window_bar_edge(CommandContext& ctx) {
  NELVO_TRY(s, ctx.state());
  windows::ScreenEdge edge = windows::ScreenEdge::Bottom;
  with_pool(*s, [&](windows::Pool& pool) { edge = chrome::bar_edge(pool); });
  return windows::edge_name(edge);
}

base::Result<Json> invoke_window_toggle_lock(CommandContext& ctx) {
  NELVO_TRY(s, ctx.state());
  bool locked = s->read_config([](const config::Config& c) { return c.window.bar_locked; });
  chrome::persist_bar_locked(ctx.shell, *s, !locked);
  return nullptr;
}

base::Result<Json> invoke_alert_current(CommandContext& ctx) {
  NELVO_TRY(s, ctx.state());
  return s->alert.read([](const auto& alert) { return alert ? Json::parse(alert->dump()) : Json(nullptr); });
}

base::Result<Json> invoke_alert_dismiss(CommandContext& ctx) {
  NELVO_TRY(s, ctx.state());
  s->alert.write([](auto& alert) { alert.reset(); });
  with_pool(*s, [](windows::Pool& pool) { windows::pool::dismiss_alert(pool); });
  return nullptr;
}

base::Result<Json> invoke_bar_context_menu(CommandContext& ctx) {
  NELVO_TRY(s, ctx.state());
  return null_or_error(chrome::bar_context_menu(ctx.shell, *s));
}

}  // namespace nelvo::lib
