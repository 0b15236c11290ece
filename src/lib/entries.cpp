#include "lib/entries.hpp"

#include <algorithm>
#include <cstdint>

#include "ask/history.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "commands/agents.hpp"
#include "commands/files.hpp"
#include "commands/keys.hpp"
#include "commands/providers.hpp"
#include "config/json.hpp"
#include "config/presets.hpp"
#include "commands/permissions.hpp"
#include "commands/sessions.hpp"
#include "lib/app_services.hpp"
#include "lib/run.hpp"
#include "platform/account.hpp"
#include "platform/request.hpp"
#include "platform/requests.hpp"
#include "storage/records.hpp"
#include "storage/sessions.hpp"

namespace nelvo::lib {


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
  s->alert.write([&](auto& alert) { alert = payload; });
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
  return s->services.ask.send(ask::AskSendRequest{std::move(text), with_screen, listen_id, std::move(preset_id),
                                             std::move(preset_lang), std::move(attachments), false});
}

}  // namespace nelvo::lib

namespace nelvo::lib {
namespace {

// Stored text is not always valid UTF-8: bad bytes become U+FFFD instead of
// failing the reply. Records keep their field order.
Json with_valid_text(Json value) {
  if (value.is_string()) {
    auto& text = value.get_ref<std::string&>();
    if (!base::text::is_valid_utf8(text)) text = base::text::decode_lossy(text);
  } else if (value.is_structured()) {
    for (auto& item : value) item = with_valid_text(std::move(item));
  }
  return value;
}

template <class T>
Json optional_text(const std::optional<T>& v) {
  return v ? Json(*v) : Json(nullptr);
}

// The provider factory over the live configuration, for the key commands.
struct KeyCommand {
  KeyCommand(CommandContext& ctx, state::AppState& s)
      : providers(s.config->mutex, s.config->record, s.provider_bases),
        services{s.keystore, ctx.shell, providers, [&s] { s.services.voice.refresh_voice_status(); }} {}
  commands::keys::FactoryProviderKeys providers;
  commands::keys::Services services;
};

}  // namespace

base::Result<Json> invoke_keystore_status(CommandContext& ctx) {
  NELVO_TRY(s, ctx.state());
  return commands::keys::keystore_status(s->keystore);
}

base::Result<Json> invoke_keystore_set_key(CommandContext& ctx) {
  NELVO_TRY(provider, ctx.args.string("provider"));
  NELVO_TRY(key, ctx.args.string("key"));
  NELVO_TRY(s, ctx.state());
  KeyCommand command(ctx, *s);
  return commands::keys::keystore_set_key(command.services, provider, key);
}

base::Result<Json> invoke_keystore_remove_key(CommandContext& ctx) {
  NELVO_TRY(provider, ctx.args.string("provider"));
  NELVO_TRY(s, ctx.state());
  KeyCommand command(ctx, *s);
  return commands::keys::keystore_remove_key(command.services, provider);
}

base::Result<Json> invoke_config_get(CommandContext& ctx) {
  NELVO_TRY(s, ctx.state());
  config::Config copy = s->read_config([](const config::Config& c) { return c; });
  return config::to_json(copy);
}

base::Result<Json> invoke_presets_list(CommandContext& ctx) {
  NELVO_TRY(s, ctx.state());
  auto custom = s->read_config([](const config::Config& c) { return c.prompts.custom; });
  Json out = Json::array();
  for (const auto& p : config::all_presets(custom)) out.push_back({{"id", p.id}, {"name", p.name}, {"text", p.text}});
  return out;
}

base::Result<Json> invoke_quit_application(CommandContext& ctx) {
  NELVO_TRY(s, ctx.state());
  stop_voice_sessions(*s);
  s->services.capture.stop();
  ctx.shell.exit(0);
  return nullptr;
}

base::Result<Json> invoke_ask_retry(CommandContext& ctx) {
  NELVO_TRY(s, ctx.state());
  if (auto gated = ctx.gated(*s)) return *gated;
  std::optional<ask::history::StoredMessage> newest;
  if (auto session = storage::active_session_id(*s->db, "ask"); session && *session) {
    if (auto messages = ask::history::load_messages(*s->db, **session)) {
      for (auto it = messages->rbegin(); it != messages->rend(); ++it) {
        if (it->role == "user") {
          newest = std::move(*it);
          break;
        }
      }
    }
  }
  if (!newest) {
    LOG_WARN("nelvo_lib::ask", "ask::retry: no user turn to regenerate");
    return nullptr;
  }
  ask::AskSendRequest req;
  req.text = std::move(newest->content);
  req.preset_id = std::move(newest->preset);
  req.with_screen = false;
  req.regenerate = true;
  s->services.ask.send(std::move(req));
  return nullptr;
}

base::Result<Json> invoke_open_devtools(CommandContext& ctx) {
  if (!ctx.shell.window(ctx.request.label)) return base::err("current webview is not a WebviewWindow");
  return nullptr;
}

base::Result<Json> invoke_permissions_open_prefs(CommandContext& ctx) {
  NELVO_TRY(section, ctx.args.string("section"));
  NELVO_TRY(s, ctx.state());
  if (auto r = commands::permissions::permissions_open_prefs(*s, section); !r) return std::unexpected(r.error());
  return nullptr;
}

base::Result<Json> invoke_permissions_request_mic(CommandContext& ctx) {
  NELVO_TRY(s, ctx.state());
  return commands::permissions::permissions_request_mic(*s);
}

base::Result<Json> invoke_permissions_request_screen(CommandContext& ctx) {
  NELVO_TRY(s, ctx.state());
  return commands::permissions::permissions_request_screen(ctx.shell, *s);
}

base::Result<Json> invoke_permissions_status(CommandContext& ctx) {
  NELVO_TRY(s, ctx.state());
  return commands::permissions::permissions_status(*s);
}

base::Result<Json> invoke_save_audio_file(CommandContext& ctx) {
  NELVO_TRY(session_id, ctx.args.integer("sessionId"));
  NELVO_TRY(suggested, ctx.args.string("suggestedName"));
  NELVO_TRY(s, ctx.state());
  if (auto gated = ctx.gated(*s)) return *gated;
  NELVO_TRY(path, commands::files::save_audio_file(ctx.shell, *s, session_id, std::move(suggested)));
  return optional_text(path);
}

base::Result<Json> invoke_save_text_file(CommandContext& ctx) {
  NELVO_TRY(suggested, ctx.args.string("suggestedName"));
  NELVO_TRY(contents, ctx.args.string("contents"));
  NELVO_TRY(s, ctx.state());
  if (auto gated = ctx.gated(*s)) return *gated;
  NELVO_TRY(path, commands::files::save_text_file(ctx.shell, std::move(suggested), std::move(contents)));
  return optional_text(path);
}

base::Result<Json> invoke_session_delete(CommandContext& ctx) {
  NELVO_TRY(id, ctx.args.integer("id"));
  NELVO_TRY(s, ctx.state());
  if (auto r = commands::sessions::session_delete(*s, id); !r) return std::unexpected(r.error());
  return nullptr;
}

base::Result<Json> invoke_session_end_active(CommandContext& ctx) {
  NELVO_TRY(kind, ctx.args.string("kind"));
  NELVO_TRY(s, ctx.state());
  return commands::sessions::session_end_active(*s->db, kind);
}

base::Result<Json> invoke_session_get(CommandContext& ctx) {
  NELVO_TRY(id, ctx.args.integer("id"));
  NELVO_TRY(s, ctx.state());
  NELVO_TRY(messages, ask::history::load_messages(*s->db, id));
  return with_valid_text(Json(messages));
}

base::Result<Json> invoke_session_list(CommandContext& ctx) {
  NELVO_TRY(s, ctx.state());
  NELVO_TRY(items, commands::sessions::session_list(*s->db));
  return with_valid_text(Json(items));
}

base::Result<Json> invoke_session_resume(CommandContext& ctx) {
  NELVO_TRY(id, ctx.args.integer("id"));
  NELVO_TRY(s, ctx.state());
  return commands::sessions::session_resume(*s->db, id);
}

base::Result<Json> invoke_summary_latest(CommandContext& ctx) {
  NELVO_TRY(id, ctx.args.integer("id"));
  NELVO_TRY(s, ctx.state());
  NELVO_TRY(summary, storage::latest_summary(*s->db, id));
  if (!summary) return nullptr;
  return with_valid_text(Json(*summary));
}

base::Result<Json> invoke_transcripts_for(CommandContext& ctx) {
  NELVO_TRY(id, ctx.args.integer("id"));
  NELVO_TRY(limit, ctx.args.opt_unsigned("limit"));
  NELVO_TRY(s, ctx.state());
  std::optional<int64_t> bounded;
  if (limit) bounded = static_cast<int64_t>(std::min<uint64_t>(*limit, INT64_MAX));
  NELVO_TRY(rows, storage::session_transcripts(*s->db, id, bounded));
  return with_valid_text(Json(rows));
}

namespace {

// A background handle on the registered record, or the command's failure.
base::Result<std::shared_ptr<state::AppState>> shared_state(CommandContext& ctx) {
  if (auto r = ctx.state(); !r) return std::unexpected(r.error());
  return ctx.managed.shared();
}

// A restart leaves nothing to answer; the page that asked is gone by then.
base::Result<Json> answered(platform::Answer answer) {
  if (!answer) return nullptr;
  return std::move(*answer);
}

// The hosted catalogue as the one "Orlendo" group; a failed request lists nothing.
Json hosted_model_groups() {
  auto reply = platform::session_request("GET", "/models");
  if (!reply) return Json::array();
  Json ids = Json::array();
  if (reply->is_object() && reply->contains("data") && (*reply)["data"].is_array()) {
    for (const auto& entry : (*reply)["data"]) {
      if (entry.is_object() && entry.contains("id") && entry["id"].is_string()) ids.push_back(entry["id"].get<std::string>());
    }
  }
  return Json::array({Json{{"label", "Orlendo"}, {"models", ids}}});
}

}  // namespace

base::Result<Json> invoke_agents_status(CommandContext& ctx) {
  NELVO_TRY(s, shared_state(ctx));
  auto agents = s->read_config([](const config::Config& c) { return c.agents; });
  const std::string path = shellenv::resolved_path(s->shell_env);
  auto listing = listing_context(s);
  std::string statuses = commands::agents::agents_status(agents, path, [listing](const std::string& id) {
    (void)commands::providers::spawn_catalog_refresh(listing, id);
  });
  return Json::parse(statuses);
}

base::Result<Json> invoke_model_list_available(CommandContext& ctx) {
  NELVO_TRY(provider, ctx.args.string("provider"));
  NELVO_TRY(s, shared_state(ctx));
  if (!platform::current_session().base_url.empty()) return hosted_model_groups();
  Json out = Json::array();
  for (const auto& group : commands::providers::model_list_available(listing_context(s), provider)) {
    out.push_back(Json{{"label", group.label}, {"models", group.models}});
  }
  return out;
}

base::Result<Json> invoke_platform_status(CommandContext&) { return platform::platform_status(); }

base::Result<Json> invoke_platform_login(CommandContext& ctx) {
  NELVO_TRY(base_url, ctx.args.string("base"));
  NELVO_TRY(email, ctx.args.string("email"));
  NELVO_TRY(password, ctx.args.string("password"));
  NELVO_TRY(s, ctx.state());
  AppPlatformHost host(ctx.shell, *s);
  return answered(platform::platform_login(host, base_url, email, password));
}

base::Result<Json> invoke_platform_public(CommandContext& ctx) {
  NELVO_TRY(base_url, ctx.args.string("base"));
  NELVO_TRY(action, ctx.args.string("action"));
  NELVO_TRY(payload, ctx.args.json("payload"));
  return platform::platform_public(base_url, action, payload);
}

base::Result<Json> invoke_platform_resume(CommandContext& ctx) {
  NELVO_TRY(s, ctx.state());
  // The sign-in view's call as it mounts takes the start's own resume; the
  // reconnect button and any later call ask the service again.
  if (ctx.request.label == "prefs") {
    if (auto answer = s->start_resume.take_answer(ctx.token)) return std::move(*answer);
  }
  AppPlatformHost host(ctx.shell, *s);
  return platform::platform_resume(host, ctx.token);
}

base::Result<Json> invoke_platform_request(CommandContext& ctx) {
  NELVO_TRY(action, ctx.args.string("action"));
  NELVO_TRY(payload, ctx.args.opt_json("payload"));
  NELVO_TRY(key, ctx.args.opt_string("key"));
  NELVO_TRY(s, ctx.state());
  AppPlatformHost host(ctx.shell, *s);
  return answered(platform::platform_request(host, s->update_prompt, ctx.request.label, action, payload, key));
}

}  // namespace nelvo::lib
