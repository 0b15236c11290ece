#include "lib/entries_connections.hpp"

#include "commands/connections/catalog.hpp"
#include "commands/connections/detect.hpp"
#include "commands/connections/editing.hpp"
#include "commands/connections/selection.hpp"
#include "commands/keys.hpp"
#include "commands/providers.hpp"
#include "config/json.hpp"
#include "lib/app_services.hpp"
#include "lib/entries.hpp"

namespace nelvo::lib {
namespace {

namespace cn = commands::connections;
namespace cp = commands::providers;

base::Result<Json> config_reply(const base::Result<config::Config>& config) {
  if (!config) return std::unexpected(config.error());
  auto text = config::to_json_string(*config);
  if (!text) return std::unexpected(text.error());
  return Json::parse(*text);
}

Json selection_reply(const std::optional<cp::Selection>& selection) {
  if (!selection) return nullptr;
  Json out = Json::object();
  out["model"] = selection->model;
  out["provider"] = selection->provider;
  return out;
}

base::Result<config::CompatProfile> profile_arg(CommandContext& ctx) {
  return ctx.args.required<config::CompatProfile>("profile",
                                                  [](const Json& v) { return cn::deserialize_profile(v); });
}

}  // namespace

base::Result<Json> invoke_connection_upsert(CommandContext& ctx) {
  NELVO_TRY(profile, profile_arg(ctx));
  NELVO_TRY(s, ctx.state());
  return config_reply(cn::connection_upsert(*s, profile));
}

base::Result<Json> invoke_connection_save(CommandContext& ctx) {
  NELVO_TRY(profile, profile_arg(ctx));
  NELVO_TRY(key, ctx.args.opt_string("key"));
  NELVO_TRY(s, ctx.state());
  return config_reply(cn::connection_save(ctx.shell, *s, profile, key));
}

base::Result<Json> invoke_connection_remove(CommandContext& ctx) {
  NELVO_TRY(id, ctx.args.string("id"));
  NELVO_TRY(s, ctx.state());
  return config_reply(cn::connection_remove(ctx.shell, *s, id));
}

base::Result<Json> invoke_connection_set_key(CommandContext& ctx) {
  NELVO_TRY(id, ctx.args.string("id"));
  NELVO_TRY(key, ctx.args.string("key"));
  NELVO_TRY(s, ctx.state());
  return cn::connection_set_key(ctx.shell, *s, id, key);
}

base::Result<Json> invoke_connection_remove_key(CommandContext& ctx) {
  NELVO_TRY(id, ctx.args.string("id"));
  NELVO_TRY(s, ctx.state());
  return cn::connection_remove_key(ctx.shell, *s, id);
}

base::Result<Json> invoke_connection_select(CommandContext& ctx) {
  NELVO_TRY(id, ctx.args.string("id"));
  NELVO_TRY(model, ctx.args.opt_string("model"));
  NELVO_TRY(s, ctx.state());
  AppPlatformHost host(ctx.shell, *s);
  return config_reply(cn::connection_select(host, *s, id, model));
}

base::Result<Json> invoke_connection_list(CommandContext& ctx) {
  NELVO_TRY(s, ctx.state());
  return Json(cn::connection_list(*s));
}

base::Result<Json> invoke_connection_models(CommandContext& ctx) {
  NELVO_TRY(profile, profile_arg(ctx));
  NELVO_TRY(key, ctx.args.opt_string("key"));
  NELVO_TRY(s, ctx.state());
  return Json(cn::connection_models(*s, profile, key));
}

base::Result<Json> invoke_connection_validate(CommandContext& ctx) {
  NELVO_TRY(id, ctx.args.string("id"));
  NELVO_TRY(s, ctx.state());
  return Json(cn::connection_validate(*s, id));
}

base::Result<Json> invoke_connection_detect(CommandContext& ctx) {
  NELVO_TRY(profile, profile_arg(ctx));
  NELVO_TRY(key, ctx.args.opt_string("key"));
  NELVO_TRY(model, ctx.args.opt_string("model"));
  NELVO_TRY(s, ctx.state());
  return Json(cn::connection_detect(*s, profile, key, model));
}

base::Result<Json> invoke_connection_test_models(CommandContext& ctx) {
  NELVO_TRY(profile, profile_arg(ctx));
  NELVO_TRY(key, ctx.args.opt_string("key"));
  NELVO_TRY(models, ctx.args.strings("models"));
  NELVO_TRY(s, ctx.state());
  return Json(cn::connection_test_models(*s, profile, key, models));
}

base::Result<Json> invoke_connection_test_decision(CommandContext& ctx) {
  NELVO_TRY(profile, profile_arg(ctx));
  NELVO_TRY(key, ctx.args.opt_string("key"));
  NELVO_TRY(model, ctx.args.opt_string("model"));
  NELVO_TRY(s, ctx.state());
  return Json(cn::connection_test_decision(*s, profile, key, model));
}

base::Result<Json> invoke_providers_reorder(CommandContext& ctx) {
  NELVO_TRY(order, ctx.args.strings("order"));
  NELVO_TRY(s, ctx.state());
  return config_reply(cp::providers_reorder(*s, order));
}

base::Result<Json> invoke_provider_set_enabled(CommandContext& ctx) {
  NELVO_TRY(provider, ctx.args.string("provider"));
  NELVO_TRY(enabled, ctx.args.boolean("enabled"));
  NELVO_TRY(s, ctx.state());
  return config_reply(cp::provider_set_enabled(*s, provider, enabled));
}

base::Result<Json> invoke_provider_set_effort(CommandContext& ctx) {
  NELVO_TRY(provider, ctx.args.string("provider"));
  NELVO_TRY(effort, ctx.args.string("effort"));
  NELVO_TRY(s, ctx.state());
  return config_reply(cp::provider_set_effort(*s, provider, effort));
}

base::Result<Json> invoke_model_get_selected(CommandContext& ctx) {
  NELVO_TRY(s, ctx.state());
  return selection_reply(cp::model_get_selected(*s));
}

base::Result<Json> invoke_model_set_selected(CommandContext& ctx) {
  NELVO_TRY(provider, ctx.args.string("provider"));
  NELVO_TRY(model, ctx.args.string("model"));
  NELVO_TRY(s, ctx.state());
  AppPlatformHost host(ctx.shell, *s);
  NELVO_TRY(head, cp::model_set_selected(host, *s, provider, model));
  return selection_reply(head);
}

base::Result<Json> invoke_model_validate_key(CommandContext& ctx) {
  NELVO_TRY(provider, ctx.args.string("provider"));
  NELVO_TRY(key, ctx.args.string("key"));
  NELVO_TRY(s, ctx.state());
  commands::keys::FactoryProviderKeys providers(s->config->mutex, s->config->record, s->provider_bases);
  return Json(commands::keys::model_validate_key(providers, provider, key));
}

}  // namespace nelvo::lib
