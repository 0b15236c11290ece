#pragma once
// Model listing per provider id: the built-in lists, the HTTP listings, the
// agent programs' listings, and the catalogue cache that the model-list command
// answers from while refreshes run behind it.
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "base/runtime.hpp"
#include "llm/agents/models.hpp"
#include "llm/catalog_cache.hpp"
#include "llm/kinds.hpp"
#include "llm/model_list.hpp"
#include "llm/settings.hpp"
#include "shellenv.hpp"

namespace nelvo::state {
struct AppState;
}
namespace nelvo::platform {
class Host;
}

namespace nelvo::commands::providers {

using llm::ModelGroup;
using Groups = std::vector<ModelGroup>;

inline constexpr std::string_view kLogTarget = "nelvo_lib::commands::providers";

using llm::ModelCatalogCache;

// Waits until no refresh is in flight; false when the timeout passed first.
bool wait_refreshes_idle(ModelCatalogCache& cache, base::Duration timeout);

// One entry of a connection's model catalogue.
struct CatalogEntry {
  std::string id;
  std::string name;
};
// Reads the catalogue of a compatible connection (the connections module).
using FetchModelCatalog = std::function<base::Result<std::vector<CatalogEntry>>(
    const llm::CompatProfile& connection, const std::optional<std::string>& key, const base::CancellationToken& token)>;

// Where the HTTP listings go and what limits they run under.
struct ListingEndpoints {
  std::string ollama_tags_url = "http://localhost:11434/api/tags";
  std::string openrouter_base_url = "https://openrouter.ai/api/v1";
  llm::agents::models::AnthropicListing anthropic;
  llm::ListingLimits limits;
  base::Duration agent_timeout = llm::agents::models::LIST_COMMAND_TIMEOUT;
};

// What the listings read of the application state (lock order: state.hpp).
struct ListingContext {
  shellenv::ShellEnvironment& shell_env;
  // Calls the function with the configuration's sections under its lock.
  std::function<void(const std::function<void(const llm::CompatPrefs&, const llm::AgentPrefs&)>&)> with_config;
  // Calls the function with the key-store entries under the key-store mutex.
  std::function<void(const std::function<void(const llm::TextMap&)>&)> with_keys;
  FetchModelCatalog fetch_model_catalog;
  ModelCatalogCache& catalog;
  ListingEndpoints endpoints;
};

// The built-in list of a kind (openai, anthropic, gemini, openrouter; empty for
// the others) is the provider layer's, where the default models come from too.
using llm::default_models;
// One unlabelled group holding the ids, or no group when there are none.
Groups single_group(std::vector<std::string> ids);

// The first saved connection whose id is `active_profile_id`, byte for byte.
const llm::CompatProfile* find_active_profile(const llm::CompatPrefs& compat);
// That connection, or one made of the section's own base URL and API mode.
llm::CompatProfile listing_connection(std::optional<llm::CompatProfile> active, const llm::CompatPrefs& compat);

// The names of the models a local Ollama server has installed (any status).
std::vector<std::string> list_ollama_models(const std::string& tags_url, const llm::ListingLimits& limits,
                                            const base::CancellationToken& token = base::never_cancelled());

// The Deepgram key trimmed of surrounding white space; fails when nothing remains.
base::Result<std::string> validate_deepgram_key(const std::string& key);
// The trimmed Volcengine key; fails when empty or holding a byte outside 0x21-0x7E.
base::Result<std::string> validate_volcengine_key(const std::string& key);

// Never fails: an unknown id or a failed source gives no groups or the
// source's fallback groups.
Groups list_provider_models(const ListingContext& context, std::string_view provider_id,
                            const base::CancellationToken& token = base::never_cancelled());

// Lists and stores a non-empty result; always clears the in-flight mark.
void refresh_catalog(const ListingContext& context, const std::string& provider_id,
                     const base::CancellationToken& token = base::never_cancelled());
// Starts at most one refresh per id ("compatible" is never refreshed); the
// task is returned so that callers may wait, and is detached when dropped.
std::optional<base::Task<void>> spawn_catalog_refresh(std::shared_ptr<const ListingContext> context,
                                                      const std::string& provider_id);

// The command's answer outside the hosted platform: "compatible" always fresh
// and never stored; other ids from the cache (then refreshed behind) or fresh
// and stored when not empty.
Groups model_list_available(std::shared_ptr<const ListingContext> context, const std::string& provider_id,
                            const base::CancellationToken& token = base::never_cancelled());

// ---- Order, enabling, effort and the selected model ----
//
// Each command changes the configuration under its lock, saves config.toml
// through the one publisher and answers with the record it announced.

// Exactly the twelve catalogue ids, in any arrangement, stored as sent.
base::Result<nelvo::config::Config> providers_reorder(state::AppState& s, const std::vector<std::string>& order);
base::Result<nelvo::config::Config> provider_set_enabled(state::AppState& s, const std::string& provider, bool enabled);
// An empty (or white space) effort removes the provider's entry.
base::Result<nelvo::config::Config> provider_set_effort(state::AppState& s, const std::string& provider,
                                                 const std::string& effort);

// The provider and model a question would go to next.
struct Selection {
  std::string provider;
  std::string model;
  bool operator==(const Selection&) const = default;
};
// The head of the provider chain; nothing when no provider is usable.
std::optional<Selection> model_get_selected(state::AppState& s);
// Hosted: the hosted service selects the model. Otherwise the model is stored
// for `provider` (and the active connection for "compatible") and the new
// head of the chain is answered, which may name an earlier provider.
base::Result<std::optional<Selection>> model_set_selected(platform::Host& host, state::AppState& s,
                                                          const std::string& provider, const std::string& model);

}  // namespace nelvo::commands::providers
