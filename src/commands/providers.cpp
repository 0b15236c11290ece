#include "commands/providers.hpp"

#include <algorithm>

#include "base/log.hpp"
#include "base/text.hpp"
#include "commands/connections/editing.hpp"
#include "config/profile.hpp"
#include "llm/compat_models.hpp"
#include "llm/route.hpp"
#include "platform/requests.hpp"
#include "platform/route.hpp"
#include "state.hpp"

namespace nelvo::commands::providers {
namespace {

namespace models = llm::agents::models;
using llm::ProviderKind;

std::optional<std::string> read_key(const ListingContext& context, std::string_view id) {
  std::optional<std::string> key;
  context.with_keys([&](const llm::TextMap& keys) { key = llm::provider_key(keys, id); });
  return key;
}

Groups list_compatible(const ListingContext& context, const base::CancellationToken& token) {
  std::optional<llm::CompatProfile> connection;
  std::optional<std::string> key;
  context.with_config([&](const llm::CompatPrefs& compat, const llm::AgentPrefs&) {
    std::optional<llm::CompatProfile> active;
    if (const auto* found = find_active_profile(compat)) active = *found;
    connection = listing_connection(std::move(active), compat);
    std::string key_id = llm::active_connection_key_id(compat);
    key = read_key(context, key_id);
  });
  if (!context.fetch_model_catalog) return {};
  auto entries = context.fetch_model_catalog(*connection, key, token);
  if (!entries) return {};
  std::vector<std::string> ids;
  for (auto& entry : *entries) ids.push_back(std::move(entry.id));
  return single_group(std::move(ids));
}

models::AgentListContext agent_context(const ListingContext& context) {
  return {context.shell_env,
          [&context](const std::function<void(const llm::AgentPrefs&)>& fn) {
            context.with_config([&](const llm::CompatPrefs&, const llm::AgentPrefs& agents) { fn(agents); });
          },
          context.endpoints.agent_timeout};
}

}  // namespace

base::Result<std::string> validate_deepgram_key(const std::string& key) {
  std::string trimmed = base::text::trim(key);
  if (trimmed.empty()) return base::err("Deepgram API key must not be empty after trimming");
  return trimmed;
}

base::Result<std::string> validate_volcengine_key(const std::string& key) {
  std::string trimmed = base::text::trim(key);
  bool printable = !trimmed.empty();
  for (unsigned char c : trimmed) printable = printable && c >= 0x21 && c <= 0x7e;
  if (!printable) return base::err("火山引擎API Key不能为空，也不能包含空格或换行");
  return trimmed;
}

Groups single_group(std::vector<std::string> ids) {
  if (ids.empty()) return {};
  return {{"", std::move(ids)}};
}

const llm::CompatProfile* find_active_profile(const llm::CompatPrefs& compat) { return llm::active_profile(compat); }

llm::CompatProfile listing_connection(std::optional<llm::CompatProfile> active, const llm::CompatPrefs& compat) {
  if (active) return std::move(*active);
  llm::CompatProfile connection;
  connection.base_url = compat.base_url;
  connection.api_mode = compat.api_mode;
  return connection;
}

std::vector<std::string> list_ollama_models(const std::string& tags_url, const llm::ListingLimits& limits,
                                            const base::CancellationToken& token) {
  std::vector<std::string> names;
  auto client = llm::listing_client(limits);
  if (!client) return names;
  net::http::Request request;
  request.url = tags_url;
  // The status is not looked at: any body with a "models" array counts.
  auto document = llm::get_json(*client, request, false, token);
  if (!document || !document->is_object()) return names;
  auto list = document->find("models");
  if (list == document->end() || !list->is_array()) return names;
  for (const auto& entry : *list) {
    if (!entry.is_object()) continue;
    auto name = entry.find("name");
    if (name != entry.end() && name->is_string()) names.push_back(name->get<std::string>());
  }
  return names;
}

Groups list_provider_models(const ListingContext& context, std::string_view provider_id,
                            const base::CancellationToken& token) {
  const auto& endpoints = context.endpoints;
  switch (auto kind = llm::parse_provider_kind(provider_id)) {
    case ProviderKind::OpenAi:
    case ProviderKind::Anthropic:
    case ProviderKind::Gemini:
      return single_group(default_models(kind));
    case ProviderKind::OpenRouter: {
      auto ids = llm::compat::list_model_ids(endpoints.openrouter_base_url, read_key(context, "openrouter"),
                                             endpoints.limits, token);
      if (ids.empty()) ids = default_models(kind);
      return single_group(std::move(ids));
    }
    case ProviderKind::Ollama:
      return single_group(list_ollama_models(endpoints.ollama_tags_url, endpoints.limits, token));
    case ProviderKind::Compatible:
      return list_compatible(context, token);
    case ProviderKind::ClaudeCode:
      return models::claude_code_models(read_key(context, "anthropic"), endpoints.anthropic, token);
    case ProviderKind::Codex:
      return models::list_codex_models(agent_context(context), token);
    case ProviderKind::OpenCode:
      return models::list_opencode_models(agent_context(context), token);
    case ProviderKind::GeminiCli:
      return models::list_gemini_cli_models(agent_context(context), token);
    case ProviderKind::Devin:
      return models::list_devin_models(agent_context(context), token);
    case ProviderKind::Pi:
      return models::list_pi_models(agent_context(context), token);
    default:
      return {};
  }
}

void refresh_catalog(const ListingContext& context, const std::string& provider_id,
                     const base::CancellationToken& token) {
  Groups groups = list_provider_models(context, provider_id, token);
  std::lock_guard lock(context.catalog.lock);
  if (!groups.empty()) context.catalog.model_catalogs[provider_id] = std::move(groups);
  context.catalog.catalog_refreshes_in_flight.erase(provider_id);
  context.catalog.refresh_ended.notify_all();
}

bool wait_refreshes_idle(ModelCatalogCache& cache, base::Duration timeout) {
  std::unique_lock lock(cache.lock);
  return cache.refresh_ended.wait_for(lock, timeout, [&] { return cache.catalog_refreshes_in_flight.empty(); });
}

std::optional<base::Task<void>> spawn_catalog_refresh(std::shared_ptr<const ListingContext> context,
                                                      const std::string& provider_id) {
  if (provider_id == "compatible") return std::nullopt;
  {
    std::lock_guard lock(context->catalog.lock);
    if (!context->catalog.catalog_refreshes_in_flight.insert(provider_id).second) return std::nullopt;
  }
  return base::spawn([context = std::move(context), provider_id](const base::CancellationToken& token) {
    refresh_catalog(*context, provider_id, token);
  });
}

Groups model_list_available(std::shared_ptr<const ListingContext> context, const std::string& provider_id,
                            const base::CancellationToken& token) {
  if (provider_id == "compatible") return list_provider_models(*context, provider_id, token);
  std::optional<Groups> cached;
  {
    std::lock_guard lock(context->catalog.lock);
    auto it = context->catalog.model_catalogs.find(provider_id);
    if (it != context->catalog.model_catalogs.end()) cached = it->second;
  }
  if (cached) {
    LOG_INFO(kLogTarget, "model_list_available {}: cache hit, {} groups", provider_id, cached->size());
    spawn_catalog_refresh(std::move(context), provider_id);
    return std::move(*cached);
  }
  Groups groups = list_provider_models(*context, provider_id, token);
  LOG_INFO(kLogTarget, "model_list_available {}: fresh fetch -> {} groups", provider_id, groups.size());
  if (!groups.empty()) {
    std::lock_guard lock(context->catalog.lock);
    context->catalog.model_catalogs[provider_id] = groups;
  }
  return groups;
}

namespace {

std::string unknown_provider(const std::string& provider) { return "unknown provider " + provider; }

// The efforts a coding agent accepts; nothing for kinds that take any text.
std::optional<std::vector<std::string_view>> accepted_efforts(ProviderKind kind) {
  switch (kind) {
    case ProviderKind::ClaudeCode: return std::vector<std::string_view>{"low", "medium", "high", "xhigh", "max"};
    case ProviderKind::Codex: return std::vector<std::string_view>{"low", "medium", "high", "xhigh", "ultra", "max"};
    case ProviderKind::Pi:
      return std::vector<std::string_view>{"off", "minimal", "low", "medium", "high", "xhigh", "max"};
    default: return std::nullopt;
  }
}

// Saves the live record under `lock` and announces it once the lock is
// released. A failed save keeps the change live and announces nothing.
base::Result<nelvo::config::Config> save_live(state::AppState& s, std::unique_lock<std::mutex>& lock) {
  auto saved = connections::save_config_locked(s, s.config->record);
  lock.unlock();
  if (!saved) return base::err(saved.error());
  s.config_publisher->announce(*saved);
  return std::move(saved->snapshot);
}

// Call with the configuration and key-store locks held.
std::optional<Selection> chain_head(const nelvo::config::Config& record, const llm::TextMap& keys,
                                    const std::optional<std::string>& path, const llm::PublicBases& bases) {
  auto chain = platform::resolve_provider_chain<Selection>(
      record.prompts.screenshot,
      [](std::string model, platform::HostedRouteInputs) {
        return Selection{platform::kHostedRouteProvider, std::move(model)};
      },
      [&]() -> std::vector<Selection> {
        const auto& p = record.providers;
        llm::RouteInputs inputs{p.order, p.disabled, p.models, p.efforts, record.compat, record.agents, keys, path, bases};
        llm::RouteStep step(inputs);
        auto head = llm::next_provider_route(step);
        if (!head) return {};
        return {Selection{head->provider_id, head->model}};
      });
  if (chain.empty()) return std::nullopt;
  return chain.front();
}

}  // namespace

base::Result<nelvo::config::Config> providers_reorder(state::AppState& s, const std::vector<std::string>& order) {
  auto sorted = order;
  auto catalogue = nelvo::config::provider_catalogue();
  std::sort(sorted.begin(), sorted.end());
  std::sort(catalogue.begin(), catalogue.end());
  if (sorted != catalogue) return base::err("order must be a permutation of the provider catalog");
  std::unique_lock lock(s.config->mutex);
  s.config->record.providers.order = order;
  return save_live(s, lock);
}

base::Result<nelvo::config::Config> provider_set_enabled(state::AppState& s, const std::string& provider, bool enabled) {
  if (llm::parse_provider_kind(provider) == ProviderKind::Invalid) return base::err(unknown_provider(provider));
  std::unique_lock lock(s.config->mutex);
  auto& disabled = s.config->record.providers.disabled;
  if (enabled) {
    std::erase(disabled, provider);
  } else if (std::find(disabled.begin(), disabled.end(), provider) == disabled.end()) {
    disabled.push_back(provider);
  }
  return save_live(s, lock);
}

base::Result<nelvo::config::Config> provider_set_effort(state::AppState& s, const std::string& provider,
                                                 const std::string& effort) {
  const ProviderKind kind = llm::parse_provider_kind(provider);
  if (kind == ProviderKind::Invalid) return base::err(unknown_provider(provider));
  const std::string trimmed = base::text::trim(effort);
  if (auto accepted = accepted_efforts(kind);
      !trimmed.empty() && accepted && std::find(accepted->begin(), accepted->end(), trimmed) == accepted->end()) {
    return base::err("unknown effort " + trimmed + " for " + std::string(llm::provider_id(kind)));
  }
  std::unique_lock lock(s.config->mutex);
  auto& efforts = s.config->record.providers.efforts;
  if (trimmed.empty()) {
    efforts.erase(provider);
  } else {
    efforts[provider] = trimmed;
  }
  return save_live(s, lock);
}

std::optional<Selection> model_get_selected(state::AppState& s) {
  std::lock_guard config_lock(s.config->mutex);
  std::lock_guard key_lock(s.keystore.mutex);
  return chain_head(s.config->record, s.keystore.store.entries, shellenv::resolved_path_if_ready(s.shell_env),
                    s.provider_bases);
}

base::Result<std::optional<Selection>> model_set_selected(platform::Host& host, state::AppState& s,
                                                          const std::string& provider, const std::string& model) {
  if (!platform::current_session().base_url.empty()) {
    if (auto selected = platform::select_model(host, model); !selected) return base::err(selected.error());
    return Selection{"compatible", model};
  }
  if (llm::parse_provider_kind(provider) == ProviderKind::Invalid) return base::err(unknown_provider(provider));
  LOG_INFO(kLogTarget, "model_set_selected <- provider={} model={}", provider, model);

  std::unique_lock config_lock(s.config->mutex);
  nelvo::config::Config copy = nelvo::config::clone_config(s.config->record);
  auto& compat = copy.compat;
  auto active = std::find_if(compat.profiles.begin(), compat.profiles.end(),
                             [&](const llm::CompatProfile& p) { return p.id == compat.active_profile_id; });
  if (provider == "compatible" && active != compat.profiles.end()) {
    llm::CompatProfile candidate = *active;
    candidate.model = model;
    if (auto valid = nelvo::config::validate_compat_profile(std::move(candidate)); !valid) return base::err(valid.error());
    active->model = model;
  }
  copy.providers.models[provider] = model;
  auto saved = connections::save_config_locked(s, copy);
  if (!saved) {
    LOG_WARN(kLogTarget, "model_set_selected: save failed: {}", saved.error());
    return base::err(saved.error());
  }
  std::unique_lock key_lock(s.keystore.mutex);
  auto head = chain_head(copy, s.keystore.store.entries, shellenv::resolved_path_if_ready(s.shell_env),
                         s.provider_bases);
  s.config->record = std::move(copy);
  key_lock.unlock();
  config_lock.unlock();
  s.config_publisher->announce(*saved);
  LOG_INFO(kLogTarget, "model_set_selected -> resolved head: {}",
           head ? head->provider + " model=" + head->model : std::string("none"));
  return head;
}

}  // namespace nelvo::commands::providers
