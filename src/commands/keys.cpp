#include "commands/keys.hpp"

#include <array>
#include <mutex>
#include <optional>

#include "base/text.hpp"

namespace nelvo::commands::keys {

namespace {

namespace ks = nelvo::keystore;

// The HTTP chat provider kinds; the coding-agent kinds have no keys here.
constexpr std::array<std::string_view, 6> kChatKinds = {"openai", "anthropic", "gemini", "openrouter", "ollama",
                                                        "compatible"};

// The canonical id of the HTTP chat kind `provider` names (ASCII case-insensitive).
std::optional<std::string> chat_kind(const std::string& provider) {
  std::string lowered = base::text::ascii_lower(provider);
  for (auto kind : kChatKinds) {
    if (lowered == kind) return std::string(kind);
  }
  return std::nullopt;
}

bool is_speech(const std::string& provider) { return provider == "deepgram" || provider == "volcengine"; }

std::string unknown(const std::string& provider) { return "unknown provider " + provider; }

// Applies the change under the key-store mutex, held across the file write and
// the emit so that events leave in the order of the changes.
base::Result<nlohmann::json> apply(const Services& services, const std::string& id,
                                   const std::optional<std::string>& key, const char* failure) {
  std::lock_guard lock(services.keys.mutex);
  if (!ks::set_or_remove(services.keys.store, id, key)) return base::err(failure);
  (void)services.shell.emit("keystore:changed", ks::status_json(services.keys.store));
  return ks::status_json(services.keys.store);
}

void refresh_voice(const Services& services) {
  if (services.refresh_voice_status) services.refresh_voice_status();
}

}  // namespace

base::Result<nlohmann::json> keystore_status(ks::Shared& keys) {
  std::lock_guard lock(keys.mutex);
  return ks::status_json(keys.store);
}

base::Result<nlohmann::json> keystore_set_key(const Services& services, const std::string& provider,
                                              const std::string& key) {
  std::string id;
  std::string value;
  if (is_speech(provider)) {
    auto checked = provider == "deepgram" ? services.providers.validate_deepgram_key(key)
                                          : services.providers.validate_volcengine_key(key);
    if (!checked) return std::unexpected(checked.error());
    id = provider;
    value = std::move(*checked);
  } else {
    auto kind = chat_kind(provider);
    if (!kind) return base::err(unknown(provider));
    auto proof = services.providers.prepare_chat_key(*kind, key);
    if (!proof) return std::unexpected(proof.error());
    // No lock is held while the provider is asked.
    if (auto valid = proof->validate(); !valid) return std::unexpected(valid.error());
    id = std::move(proof->entry_id);
    value = key;  // chat keys are stored exactly as given
  }
  auto reply = apply(services, id, value, "Unable to save API key");
  if (reply && is_speech(provider)) refresh_voice(services);
  return reply;
}

base::Result<nlohmann::json> keystore_remove_key(const Services& services, const std::string& provider) {
  std::string id;
  if (is_speech(provider)) {
    id = provider;
  } else {
    auto kind = chat_kind(provider);
    if (!kind) return base::err(unknown(provider));
    id = services.providers.chat_key_entry_id(*kind);
  }
  auto reply = apply(services, id, std::nullopt, "Unable to remove API key");
  if (reply && is_speech(provider)) refresh_voice(services);
  return reply;
}

}  // namespace nelvo::commands::keys
