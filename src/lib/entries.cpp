#include "lib/entries.hpp"

#include "base/log.hpp"

namespace nelvo::lib {

// Leaves the enclosing entry with the failure of a decode or a lookup.
#define NELVO_TRY(var, expr)                                    \
  auto var##_result = (expr);                                   \
  if (!var##_result) return std::unexpected(var##_result.error()); \
  auto var = std::move(*var##_result)

base::Result<Json> invoke_log_js(CommandContext& ctx) {
  NELVO_TRY(msg, ctx.args.string("msg"));
  LOG_INFO("nelvo_lib::commands::config", "[webview] {}", msg);
  return nullptr;
}

base::Result<Json> invoke_surface_material(CommandContext&) { return "none"; }

base::Result<Json> invoke_alert_show(CommandContext& ctx) {
  NELVO_TRY(message, ctx.args.string("message"));
  NELVO_TRY(s, ctx.state());
  Json payload = {{"message", message}};
  {
    std::lock_guard lock(s->alert_lock);
    s->alert = payload;
  }
  (void)ctx.shell.emit_to("alert", "alert:show", payload);
  if (ctx.shell.window("alert")) {
    s->services.windows.show_alert();
  } else {
    LOG_WARN("nelvo_lib::windows::pool", "windows::show_alert: alert window not created");
  }
  return nullptr;
}

base::Result<Json> invoke_ask_send(CommandContext& ctx) {
  NELVO_TRY(text, ctx.args.string("text"));
  NELVO_TRY(with_screen, ctx.args.opt_boolean("withScreen"));
  NELVO_TRY(listen_id, ctx.args.opt_integer("listenId"));
  NELVO_TRY(preset_id, ctx.args.opt_string("presetId"));
  NELVO_TRY(preset_lang, ctx.args.opt_string("presetLang"));
  NELVO_TRY(attachments, ctx.args.opt_attachments("attachments"));
  NELVO_TRY(s, ctx.state());
  if (auto gated = ctx.gated(*s, false)) return *gated;
  return s->services.ask.send(AskSendRequest{std::move(text), with_screen, listen_id, std::move(preset_id),
                                             std::move(preset_lang), std::move(attachments), false});
}

}  // namespace nelvo::lib
