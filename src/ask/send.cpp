#include "ask/send.hpp"

#include <algorithm>

#include "ask/attachments.hpp"
#include "ask/pipeline.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "config/presets.hpp"
#include "llm/chain.hpp"
#include "llm/kinds.hpp"
#include "storage/sessions.hpp"

namespace nelvo::ask {
namespace {

constexpr const char* kTarget = "nelvo_lib::ask";

// What the configuration decides for one send, read under its lock (and the
// key-store lock after it).
struct Settled {
  std::vector<llm::ProviderRoute> chain;
  std::optional<config::Preset> preset;
  std::string language;
  std::string screenshot_prompt;
  bool memory_on = false;
  std::optional<screen_read::ImageDescriber> describer;
  std::shared_ptr<llm::ChatProvider> extraction;
};

Json loading_payload(uint64_t run, std::optional<int64_t> session_id, const std::string& question,
                     const std::optional<std::string>& preset, bool regenerate) {
  Json p = Json{{"state", "loading"}};
  if (session_id) p["session_id"] = *session_id;
  p["run"] = run;
  p["question"] = question;
  p["preset"] = preset ? Json(*preset) : Json(nullptr);
  p["attempt"] = 0;
  p["regenerate"] = regenerate;
  p["attachments"] = Json::array();
  return p;
}

// A send that cannot start: loading, the error and idle go to the bar, and the
// error stays as the runtime's refused send until an accepted send clears it.
bool refuse(AskRuntime& runtime, shell::Shell& shell, uint64_t run, const AskRequest& request, std::string message,
            bool needs_setup = false) {
  emit_run_event(shell, runtime, "ask:state",
                 loading_payload(run, std::nullopt, request.text, request.preset_id, request.regenerate));
  Json error{{"message", std::move(message)}, {"needs_setup", needs_setup}, {"run", run}};
  emit_run_event(shell, runtime, "ask:error", error);
  emit_run_event(shell, runtime, "ask:state", Json{{"state", "idle"}, {"run", run}});
  runtime.set_refused(std::move(error));
  return true;
}

std::optional<std::string> trimmed_nonempty(const std::string& s) {
  auto t = base::text::trim(s);
  if (t.empty()) return std::nullopt;
  return t;
}

// The provider that extracts facts, when memory is on and it can be built.
std::shared_ptr<llm::ChatProvider> extraction_provider(const config::Config& c, const config::TextMap& keys,
                                                       const llm::PublicBases& bases) {
  const auto& m = c.memory;
  static const std::vector<std::string> kinds = {"openai", "anthropic", "gemini", "openrouter", "ollama", "compatible"};
  if (!m.enabled || std::find(kinds.begin(), kinds.end(), m.provider) == kinds.end()) return nullptr;
  const auto kind = llm::parse_provider_kind(m.provider);
  const bool compatible = kind == llm::ProviderKind::Compatible;
  auto key = llm::provider_key(keys, compatible ? llm::active_connection_key_id(c.compat) : m.provider);
  if (!key && kind != llm::ProviderKind::Ollama && !compatible) return nullptr;
  auto model = trimmed_nonempty(m.model);
  if (!model) return nullptr;
  auto provider = llm::http_provider_factory(c.compat, kind, key, *model, bases);
  if (!provider) return nullptr;
  return std::shared_ptr<llm::ChatProvider>(std::move(*provider));
}

Settled settle(const AskContext& ctx, const AskRequest& request) {
  Settled out;
  std::lock_guard config_lock(ctx.config->mutex);
  const config::Config& c = ctx.config->record;
  std::lock_guard keys_lock(ctx.keystore->mutex);
  const auto& keys = ctx.keystore->store.entries;
  out.chain = llm::provider_chain(c, keys, ctx.path, ctx.bases);
  if (request.preset_id) {
    out.preset = config::find_preset(*request.preset_id, c.prompts.custom);
    if (!out.preset) LOG_WARN(kTarget, "ask: preset {} unresolved — sending without", *request.preset_id);
  }
  out.language = request.preset_lang ? *request.preset_lang : language_name(c.app.main_language);
  out.screenshot_prompt = c.prompts.screenshot;
  out.memory_on = c.memory.enabled && !c.memory.provider.empty() && !c.memory.model.empty();
  out.describer = screen_read::describer_from_config(c, keys, ctx.bases);
  out.extraction = extraction_provider(c, keys, ctx.bases);
  return out;
}

// The meeting a session belongs to, when it was opened from one.
base::Result<std::optional<int64_t>> meeting_of(storage::Database& db, int64_t session_id) {
  auto conn = db.lock();
  auto stmt = conn->prepare("SELECT listen_id FROM sessions WHERE id = ?1");
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind(1, session_id);
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<int64_t>{};
  return stmt->get<std::optional<int64_t>>(0);
}

bool is_meeting_session(storage::Database& db, int64_t session_id) {
  auto meeting = meeting_of(db, session_id);
  return meeting && meeting->has_value();
}

// The ask session linked to a meeting, the most recently active first.
base::Result<std::optional<int64_t>> meeting_ask_session(storage::Database& db, int64_t listen_id) {
  auto conn = db.lock();
  auto stmt = conn->prepare(
      "SELECT id FROM sessions WHERE type = 'ask' AND listen_id = ?1\n"
      "             ORDER BY last_active_at DESC, id DESC LIMIT 1");
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind(1, listen_id);
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<int64_t>{};
  auto id = stmt->get<int64_t>(0);
  if (!id) return std::unexpected(id.error());
  return std::optional(*id);
}

// The session a send would use, without changing anything: nothing when a new
// one would be opened.
std::optional<int64_t> planned_session(storage::Database& db, const AskRequest& request) {
  if (request.listen_id) return meeting_ask_session(db, *request.listen_id).value_or(std::nullopt);
  auto active = storage::active_session_id(db, "ask");
  if (!active || !*active) return std::nullopt;
  if (!request.regenerate && is_meeting_session(db, **active)) return std::nullopt;
  return *active;
}

// Opens or reuses the session of the send. Without a meeting the active ask
// session is used, unless it belongs to a meeting: that one ends first (a
// regenerate stays in it). With a meeting its ask session is reused (reopened
// when ended), or one is made.
base::Result<int64_t> resolve_session(storage::Database& db, const AskRequest& request) {
  if (request.listen_id) {
    auto found = meeting_ask_session(db, *request.listen_id);
    if (!found) return std::unexpected(found.error());
    if (*found) {
      if (auto r = db.lock()->run("UPDATE sessions SET ended_at = NULL WHERE id = ?1", **found); !r) {
        return std::unexpected(r.error());
      }
      return **found;
    }
    auto conn = db.lock();
    const int64_t now = storage::unix_now();
    if (auto r = conn->run("INSERT INTO sessions\n"
                           "                (type, title, listen_id, session_token, started_at, ended_at, last_active_at)\n"
                           "             VALUES ('ask', NULL, ?1, hex(randomblob(16)), ?2, NULL, ?2)",
                           *request.listen_id, now);
        !r) {
      return std::unexpected(r.error());
    }
    return conn->last_insert_rowid();
  }
  if (auto active = storage::active_session_id(db, "ask"); active && *active && is_meeting_session(db, **active)) {
    if (request.regenerate) return **active;
    if (auto r = storage::session_end(db, **active); !r) {
      LOG_WARN(kTarget, "ask: session_end before fresh send failed: {}", r.error());
    }
  }
  auto id = storage::session_get_or_create_active(db, "ask");
  if (!id) LOG_WARN(kTarget, "ask: session_get_or_create_active failed: {}", id.error());
  return id;
}

}  // namespace

std::string language_name(std::string_view main_language) {
  const std::string code = base::text::trim(main_language);
  if (code == "zh") return "Chinese";
  if (code == "ja") return "Japanese";
  if (code == "ko") return "Korean";
  if (code == "fr") return "French";
  if (code == "es") return "Spanish";
  return "English";
}

std::function<bool()> memory_enabled_reader(std::shared_ptr<config::SharedConfig> config) {
  return [config = std::move(config)] { return config->read([](const config::Config& c) { return c.memory.enabled; }); };
}

bool send(const std::shared_ptr<AskRuntime>& runtime, shell::Shell& shell, const AskContext& ctx,
          AskRequest request) {
  const uint64_t run = runtime->next_run();
  if (runtime->busy(planned_session(*ctx.db, request))) {
    LOG_WARN(kTarget, "ask::send: session busy; ignoring send");
    return false;
  }
  if (request.attachments.size() > kMaxAttachments) {
    return refuse(*runtime, shell, run, request,
                  "At most " + std::to_string(kMaxAttachments) + " images can be attached per send");
  }
  std::vector<DecodedAttachment> uploads;
  for (const auto& a : request.attachments) {
    auto decoded = decode_attachment(a.name, a.jpeg_base64);
    if (!decoded) return refuse(*runtime, shell, run, request, decoded.error());
    uploads.push_back(std::move(*decoded));
  }
  request.attachments.clear();

  Settled settled = settle(ctx, request);
  if (settled.chain.empty()) return refuse(*runtime, shell, run, request, kNoProvider, true);

  auto session_id = resolve_session(*ctx.db, request);
  if (!session_id) return refuse(*runtime, shell, run, request, session_id.error());
  auto guard = ctx.session_lifecycle->begin_operation(*session_id);
  if (!guard) return refuse(*runtime, shell, run, request, "session deletion is already in progress");
  auto incarnation = storage::load_session_incarnation(*ctx.db, *session_id);
  if (!incarnation) return refuse(*runtime, shell, run, request, incarnation.error());
  if (!*incarnation) {
    guard->release();
    return refuse(*runtime, shell, run, request, "session no longer exists");
  }

  RunPlan plan;
  plan.run = run;
  plan.session_id = *session_id;
  plan.session_token = (*incarnation)->session_token;
  plan.compact = (*incarnation)->compact;
  plan.compact_through = (*incarnation)->compact_through;
  plan.listen_id = request.listen_id ? request.listen_id : meeting_of(*ctx.db, *session_id).value_or(std::nullopt);
  plan.question = request.text;
  plan.request_text = request.text;
  plan.language = settled.language;
  if (settled.preset) {
    plan.preset_id = settled.preset->id;
    if (settled.preset->text.find("{input}") != std::string::npos) {
      plan.request_text = fill_preset(settled.preset->text, plan.language, request.text);
    } else {
      plan.instruction = fill_preset(settled.preset->text, plan.language, "");
    }
  }
  plan.screenshot_prompt = settled.screenshot_prompt;
  plan.with_screen = request.with_screen;
  plan.regenerate = request.regenerate;
  plan.memory_on = settled.memory_on;
  plan.uploads = std::move(uploads);
  plan.chain = std::move(settled.chain);
  plan.describer = std::move(settled.describer);
  if (settled.extraction) {
    auto notify = [runtime, &shell] {
      runtime->emit_other(shell, [](shell::Shell& s) { (void)s.emit("memory:changed", nullptr); });
    };
    plan.extractor = memory::Extractor{ctx.background_lock_a, ctx.db, settled.extraction, notify,
                                       memory_enabled_reader(ctx.config)};
  }

  AskRun entry;
  entry.token = runtime->stop_token().child();
  entry.run = run;
  entry.session_id = *session_id;
  entry.question = request.text;
  plan.token = entry.token;
  if (!runtime->register_run(std::move(entry))) {
    LOG_WARN(kTarget, "ask::send: session busy; ignoring send");
    return false;
  }
  plan.guard = std::move(*guard);
  emit_run_event(shell, *runtime, "ask:state",
                 loading_payload(run, *session_id, request.text, plan.preset_id, request.regenerate));
  ctx.windows->set_chat_open(true);

  // Tasks are copyable closures; the plan holds the guard, so it travels behind a handle.
  auto work = std::make_shared<AskRuntime::Work>(AskRuntime::start_work(runtime));
  auto shared_plan = std::make_shared<RunPlan>(std::move(plan));
  base::spawn([runtime, &shell, ctx, shared_plan, work] {
    run_pipeline(runtime, shell, ctx, std::move(*shared_plan));
  });
  return true;
}

}  // namespace nelvo::ask
