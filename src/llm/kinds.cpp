#include "llm/kinds.hpp"

#include "config/profile.hpp"
#include "config/providers.hpp"
#include "platform/session.hpp"

namespace nelvo::llm {

const CompatProfile* active_profile(const CompatPrefs& compat) {
  for (const auto& p : compat.profiles)
    if (p.id == compat.active_profile_id) return &p;
  return nullptr;
}

// The configuration's catalogue is the one list of kinds, in kind order.
ProviderKind parse_provider_kind(std::string_view id) {
  return static_cast<ProviderKind>(config::parse_provider_kind(id));
}

std::string_view provider_id(ProviderKind kind) {
  static const std::vector<std::string> ids = config::provider_catalogue();
  auto i = static_cast<size_t>(kind);
  return i < ids.size() ? std::string_view(ids[i]) : std::string_view();
}

bool is_http_kind(ProviderKind kind) { return static_cast<uint8_t>(kind) <= 5; }
bool is_agent_kind(ProviderKind kind) {
  auto v = static_cast<uint8_t>(kind);
  return v >= 6 && v <= 11;
}

const std::vector<std::string>& default_models(ProviderKind kind) {
  static const std::vector<std::string> none;
  static const std::vector<std::string> openai = {"gpt-4o", "gpt-4o-mini", "o4-mini"};
  static const std::vector<std::string> anthropic = {"claude-sonnet-4-5", "claude-opus-4-1"};
  static const std::vector<std::string> gemini = {"gemini-2.5-pro", "gemini-2.5-flash"};
  static const std::vector<std::string> openrouter = {"openai/gpt-4o-mini", "anthropic/claude-3.5-sonnet",
                                                      "meta-llama/llama-3.3-70b-instruct",
                                                      "google/gemini-2.0-flash-001"};
  switch (kind) {
    case ProviderKind::OpenAi: return openai;
    case ProviderKind::Anthropic: return anthropic;
    case ProviderKind::Gemini: return gemini;
    case ProviderKind::OpenRouter: return openrouter;
    default: return none;
  }
}

std::string provider_model(const TextMap& models, std::string_view id) { return config::provider_model(models, id); }

std::optional<std::string> provider_key(const TextMap& keystore, std::string_view id) {
  if (id == "volcengine") {
    auto session = platform::current_session();
    if (!session.base_url.empty()) {
      if (session.token.empty()) return std::nullopt;
      return session.token;
    }
  }
  if (auto it = keystore.find(std::string(id)); it != keystore.end()) return it->second;
  return std::nullopt;
}

std::string active_connection_key_id(const CompatPrefs& compat) {
  const CompatProfile* p = active_profile(compat);
  return p ? config::connection_provider_key(p->id) : "compatible";
}

}  // namespace nelvo::llm
