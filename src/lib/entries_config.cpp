// Entries of the configuration and preset commands.
#include "commands/config.hpp"
#include "commands/presets.hpp"
#include "config/json.hpp"
#include "lib/entries.hpp"

namespace nelvo::lib {
namespace {

namespace cc = commands::config;
namespace cp = commands::presets;

base::Result<Json> parsed(const base::Result<std::string>& text) {
  if (!text) return std::unexpected(text.error());
  return Json::parse(*text);
}

base::Result<Json> null_or_error(const base::Result<void>& r) {
  if (!r) return std::unexpected(r.error());
  return nullptr;
}

}  // namespace

base::Result<Json> invoke_config_set(CommandContext& ctx) {
  NELVO_TRY(key, ctx.args.string("key"));
  NELVO_TRY(value, ctx.args.json("value"));
  NELVO_TRY(s, ctx.state());
  NELVO_TRY(config, cc::apply_config_key(ctx.shell, *s, key, value));
  return parsed(config::to_json_string(config));
}

base::Result<Json> invoke_config_reset_operational_preferences(CommandContext& ctx) {
  NELVO_TRY(s, ctx.state());
  return parsed(cc::config_reset_operational_preferences(ctx.shell, *s));
}

base::Result<Json> invoke_hotkey_capture_start(CommandContext& ctx) {
  NELVO_TRY(s, ctx.state());
  return null_or_error(cc::hotkey_capture_start(*s));
}

base::Result<Json> invoke_hotkey_capture_cancel(CommandContext& ctx) {
  NELVO_TRY(s, ctx.state());
  return null_or_error(cc::hotkey_capture_cancel(*s));
}

base::Result<Json> invoke_presets_palette_open(CommandContext& ctx) {
  NELVO_TRY(anchor_x, ctx.args.opt_number("anchorX"));
  NELVO_TRY(anchor_y, ctx.args.opt_number("anchorY"));
  NELVO_TRY(query, ctx.args.opt_string("query"));
  NELVO_TRY(focused, ctx.args.opt_boolean("focused"));
  NELVO_TRY(s, ctx.state());
  if (auto gated = ctx.gated(*s)) return *gated;
  cp::presets_palette_open(ctx.shell, *s, {anchor_x, anchor_y, std::move(query), focused});
  return nullptr;
}

base::Result<Json> invoke_presets_palette_query(CommandContext& ctx) {
  NELVO_TRY(query, ctx.args.string("query"));
  NELVO_TRY(s, ctx.state());
  if (auto gated = ctx.gated(*s)) return *gated;
  cp::presets_palette_query(ctx.shell, *s, query);
  return nullptr;
}

base::Result<Json> invoke_presets_palette_key(CommandContext& ctx) {
  NELVO_TRY(key, ctx.args.string("key"));
  NELVO_TRY(s, ctx.state());
  if (auto gated = ctx.gated(*s)) return *gated;
  cp::presets_palette_key(ctx.shell, *s, key);
  return nullptr;
}

base::Result<Json> invoke_presets_palette_height(CommandContext& ctx) {
  NELVO_TRY(height, ctx.args.number("height"));
  NELVO_TRY(s, ctx.state());
  if (auto gated = ctx.gated(*s)) return *gated;
  cp::presets_palette_height(*s, height);
  return nullptr;
}

base::Result<Json> invoke_presets_palette_select(CommandContext& ctx) {
  NELVO_TRY(id, ctx.args.string("id"));
  NELVO_TRY(s, ctx.state());
  if (auto gated = ctx.gated(*s)) return *gated;
  cp::presets_palette_select(ctx.shell, *s, id);
  return nullptr;
}

base::Result<Json> invoke_presets_palette_close(CommandContext& ctx) {
  NELVO_TRY(s, ctx.state());
  if (auto gated = ctx.gated(*s)) return *gated;
  cp::presets_palette_close(ctx.shell, *s);
  return nullptr;
}

}  // namespace nelvo::lib
