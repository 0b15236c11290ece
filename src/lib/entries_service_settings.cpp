#include "lib/entries_service_settings.hpp"

#include "commands/service_settings.hpp"
#include "lib/entries.hpp"

namespace nelvo::lib {

namespace ss = commands::service_settings;

base::Result<Json> invoke_service_settings_status(CommandContext& ctx) {
  NELVO_TRY(s, ctx.state());
  return ss::local_status(*s);
}

base::Result<Json> invoke_service_settings_get(CommandContext& ctx) {
  NELVO_TRY(s, ctx.state());
  return ss::overview(*s, ctx.token);
}

base::Result<Json> invoke_service_settings_change(CommandContext& ctx) {
  NELVO_TRY(change, ctx.args.json("change"));
  NELVO_TRY(s, ctx.state());
  return ss::change(*s, ctx.shell, change, ctx.token);
}

base::Result<Json> invoke_service_model_pull(CommandContext& ctx) {
  NELVO_TRY(name, ctx.args.string("name"));
  NELVO_TRY(s, ctx.state());
  return ss::pull(*s, ctx.shell, name, ctx.token);
}

base::Result<Json> invoke_service_model_cancel(CommandContext& ctx) {
  NELVO_TRY(s, ctx.state());
  ss::cancel_pull(*s);
  return nullptr;
}

}  // namespace nelvo::lib
