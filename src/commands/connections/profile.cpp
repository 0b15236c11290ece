#include "commands/connections/profile.hpp"

#include <array>
#include <mutex>

#include "base/text.hpp"
#include "config/profile.hpp"
#include "config/json.hpp"
#include "llm/connection_urls.hpp"
#include "llm/kinds.hpp"
#include "net/url.hpp"
#include "state.hpp"

namespace nelvo::commands::connections {
namespace {

// The record's fields in declared order, which is also the positional order.
constexpr std::array<const char*, 9> kFields = {"id",     "name",      "base_url", "api_mode",       "model",
                                                "models", "endpoints", "headers",  "model_protocols"};

}  // namespace

base::Result<CompatProfile> deserialize_profile(const nlohmann::json& value) {
  if (value.is_array()) {
    if (value.size() > kFields.size()) {
      return base::err("invalid length " + std::to_string(value.size()) + ", expected fewer elements in array");
    }
    nlohmann::json by_key = nlohmann::json::object();
    for (size_t i = 0; i < value.size(); ++i) by_key[kFields[i]] = value[i];
    return config::profile_from_json(by_key);
  }
  return config::profile_from_json(value);
}

std::string normalize_endpoint_url(std::string_view text) {
  std::string trimmed = llm::connection_urls::trim_base_url(text);
  auto url = net::parse_url(trimmed);
  if (!url) return trimmed;
  while (!url->path.empty() && url->path.back() == '/') url->path.pop_back();
  // Every scheme the parser takes is special: an emptied path stays "/".
  if (url->path.empty()) url->path = "/";
  return url->href();
}

std::set<std::string> endpoint_set(const CompatProfile& profile) {
  std::set<std::string> out{normalize_endpoint_url(profile.base_url)};
  for (const auto& [name, url] : profile.endpoints) {
    if (!base::text::is_blank(url)) out.insert(normalize_endpoint_url(url));
  }
  return out;
}

bool same_endpoints(const CompatProfile& saved, const CompatProfile& edited) {
  return endpoint_set(saved) == endpoint_set(edited);
}

const CompatProfile* find_profile(const config::CompatPrefs& compat, std::string_view id) {
  for (const auto& p : compat.profiles) {
    if (p.id == id) return &p;
  }
  return nullptr;
}

std::optional<std::string> resolve_probe_key(state::AppState& s, const CompatProfile& profile,
                                             const std::optional<std::string>& key) {
  if (key) {
    std::string trimmed = base::text::trim(*key);
    if (trimmed.empty()) return std::nullopt;
    return trimmed;
  }
  std::lock_guard config_lock(s.config->mutex);
  const CompatProfile* saved = find_profile(s.config->record.compat, profile.id);
  if (!saved || !same_endpoints(*saved, profile)) return std::nullopt;
  std::lock_guard key_lock(s.keystore.mutex);
  return llm::provider_key(s.keystore.store.entries, config::connection_provider_key(saved->id));
}

std::optional<std::string> check_probe_inputs(const CompatProfile& profile, const std::optional<std::string>& key,
                                              std::string_view model) {
  const size_t model_bytes = base::text::trim(model).size();
  if (model_bytes < 1 || model_bytes > 256) return "模型 ID 需为 1–256 个字符";
  if (key && key->size() > kMaxKeyBytes) return "API 密钥不能超过 16384 个字符";
  for (const char* protocol : {"chat", "responses", "anthropic", "gemini"}) {
    if (!profile.endpoints.contains(protocol)) continue;
    if (auto base = llm::connection_urls::protocol_base_url(profile, protocol); !base) return base.error();
  }
  return std::nullopt;
}

}  // namespace nelvo::commands::connections
