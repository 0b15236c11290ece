#include "lib/app_services.hpp"

#include "base/panic.hpp"

#include <mutex>

#include "ask/send.hpp"
#include "base/runtime.hpp"
#include "commands/agents.hpp"
#include "commands/tools.hpp"
#include "commands/connections/catalog.hpp"
#include "config/load.hpp"
#include "config/publish.hpp"
#include "config/save.hpp"
#include "gate.hpp"
#include "platform/session.hpp"
#include "shellenv.hpp"

namespace nelvo::lib {

ask::AskContext ask_context(state::AppState& s) {
  return ask::AskContext{s.db,
                         s.session_lifecycle,
                         s.config,
                         &s.keystore,
                         &s.services.windows,
                         s.background_lock_a,
                         s.background_lock_b,
                         s.ask_tools,
                         s.screen_source,
                         shellenv::resolved_path_if_ready(s.shell_env),
                         s.provider_bases,
                         s.account_dir / "attachments"};
}

std::expected<void, platform::ConfigFailure> AppPlatformHost::write_account_config(const std::filesystem::path& file,
                                                                                   const std::string& base_url,
                                                                                   const std::string& model) {
  auto record = config::load_file(file);
  if (!record) return std::unexpected(platform::ConfigFailure::Read);
  config::apply_platform_preset(*record, base_url, model);
  if (!config::save(*record, file)) return std::unexpected(platform::ConfigFailure::Save);
  return {};
}

std::expected<void, platform::LiveConfigError> AppPlatformHost::apply_live_preset(
    const std::string& base_url, const std::string& model, const std::function<base::Result<void>()>& before_swap) {
  std::unique_lock lock(s_.config->mutex);
  config::Config copy = s_.config->record;
  config::apply_platform_preset(copy, base_url, model);
  // Through the one publisher, so this announcement keeps its place among the others.
  if (!s_.config_publisher) base::panic("configuration saved before setup installed its publisher");
  auto saved = s_.config_publisher->save(copy, config::config_path(s_.account_dir));
  if (!saved) return std::unexpected(platform::LiveConfigError{platform::LiveConfigError::Step::Save, ""});
  if (before_swap) {
    if (auto ok = before_swap(); !ok) {
      return std::unexpected(platform::LiveConfigError{platform::LiveConfigError::Step::BeforeSwap, ok.error()});
    }
  }
  s_.config->record = std::move(copy);
  lock.unlock();
  s_.config_publisher->announce(*saved);
  return {};
}

void AppPlatformHost::refresh_voice_status() { s_.services.voice.refresh_voice_status(); }
void AppPlatformHost::mark_account_ready() { gate::mark_account_ready(shell_, s_); }
void AppPlatformHost::clear_account_ready() { s_.account_ready.store(false); }

void AppPlatformHost::reconcile_after_logout() {
  gate::run_on_main(shell_, "platform logout", [&shell = shell_, &s = s_] {
    gate::reconcile_gate(shell, s);
    gate::sync_bar_visibility(shell, s);
  });
}

void AppPlatformHost::stop_listening() { s_.services.voice.stop_listening(); }
void AppPlatformHost::restart() { shell_.restart(); }

std::vector<ask::AskRunInfo> AppAskService::take_runs() {
  std::vector<ask::AskRunInfo> out;
  for (auto& run : managed_.get().ask_runtime->take_runs()) {
    out.push_back(ask::AskRunInfo{run.run, run.session_id, run.state, run.token});
  }
  return out;
}

void AppAskService::clear_refused_send() { managed_.get().ask_runtime->clear_refused(); }

void AppAskService::cancel_session_run(int64_t session_id) {
  ask::cancel_session_run(*managed_.get().ask_runtime, shell_, session_id);
}

bool AppAskService::send(ask::AskSendRequest request) {
  state::AppState& s = managed_.get();
  ask::AskRequest req{std::move(request.text),
                      request.with_screen.value_or(false),
                      request.listen_id,
                      std::move(request.preset_id),
                      std::move(request.preset_lang),
                      {},
                      request.regenerate};
  if (request.attachments) {
    for (auto& a : *request.attachments) {
      req.attachments.push_back(ask::AttachmentInput{std::move(a.name), std::move(a.jpeg_base64)});
    }
  }
  return ask::send(s.ask_runtime, shell_, ask_context(s), std::move(req));
}

std::shared_ptr<const commands::providers::ListingContext> listing_context(std::shared_ptr<state::AppState> s) {
  using Sections = std::function<void(const llm::CompatPrefs&, const llm::AgentPrefs&)>;
  using Keys = std::function<void(const llm::TextMap&)>;
  state::AppState& app = *s;
  return std::make_shared<const commands::providers::ListingContext>(commands::providers::ListingContext{
      app.shell_env,
      [s](const Sections& fn) {
        std::lock_guard lock(s->config->mutex);
        fn(s->config->record.compat, s->config->record.agents);
      },
      [s](const Keys& fn) {
        std::lock_guard lock(s->keystore.mutex);
        fn(s->keystore.store.entries);
      },
      [](const llm::CompatProfile& connection, const std::optional<std::string>& key,
         const base::CancellationToken& token) {
        return commands::connections::fetch_model_catalog(connection, key, token);
      },
      app.model_catalogs,
      {},
  });
}

void spawn_agents_probe(shell::Shell& shell, std::shared_ptr<state::AppState> s) {
  base::spawn([&shell, s] {
    auto agents = s->read_config([](const config::Config& c) { return c.agents; });
    const std::string path = shellenv::resolved_path(s->shell_env);
    auto listing = listing_context(s);
    commands::agents::refresh_agents_status(shell, agents, path, [listing](const std::string& id) {
      (void)commands::providers::spawn_catalog_refresh(listing, id);
    });
  });
}

// ---- Tools of an ask run.

void AppToolHost::sync(const base::CancellationToken& token) { commands::tools::sync_servers(s_, token); }

std::vector<ask::ToolSpec> AppToolHost::specs() {
  auto offered = commands::tools::offered_tools(s_);
  std::vector<ask::ToolSpec> out;
  for (auto& def : offered.defs) {
    out.push_back({offered.names.full_name(def.name).value_or(def.name), def.name, std::move(def.description),
                   std::move(def.parameters)});
  }
  return out;
}

bool AppToolHost::granted(const std::string& name) { return commands::tools::is_granted(s_, name); }

void AppToolHost::grant(const std::string& name) { commands::tools::grant_always(s_, name); }

ask::ToolOutput AppToolHost::run(const std::string& name, const nlohmann::json& arguments,
                                 const base::CancellationToken& token) {
  auto out = commands::tools::run_tool(s_, name, arguments, token);
  return {std::move(out.content), std::move(out.image), out.is_error};
}

}  // namespace nelvo::lib
