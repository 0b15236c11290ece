#include "commands/keys.hpp"

#include <memory>
#include <mutex>
#include <optional>

#include "commands/providers.hpp"
#include "llm/kinds.hpp"

namespace nelvo::commands::keys {

namespace {

namespace ks = nelvo::keystore;

// The canonical id of the HTTP chat kind `provider` names; the coding-agent
// kinds have no keys here.
std::optional<std::string> chat_kind(const std::string& provider) {
  llm::ProviderKind kind = llm::parse_provider_kind(provider);
  if (!llm::is_http_kind(kind)) return std::nullopt;
  return std::string(llm::provider_id(kind));
}

std::string entry_id_of(const config::Config& record, std::string_view provider_id) {
  if (provider_id == "compatible") return llm::active_connection_key_id(record.compat);
  return std::string(provider_id);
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

base::Result<ChatKeyProof> FactoryProviderKeys::prepare_chat_key(std::string_view provider_id,
                                                                 const std::string& key) {
  std::lock_guard lock(config_lock_);
  std::string model = llm::provider_model(record_.providers.models, provider_id);
  auto built = llm::http_provider_factory(record_.compat, llm::parse_provider_kind(provider_id), key, model, bases_);
  if (!built) return std::unexpected(built.error());
  std::shared_ptr<const llm::ChatProvider> provider = std::move(*built);
  return ChatKeyProof{entry_id_of(record_, provider_id), [provider]() -> base::Result<void> {
                        if (auto valid = provider->validate(); !valid) return base::err(llm::error_text(valid.error()));
                        return {};
                      }};
}

std::string FactoryProviderKeys::chat_key_entry_id(std::string_view provider_id) {
  std::lock_guard lock(config_lock_);
  return entry_id_of(record_, provider_id);
}

base::Result<nlohmann::json> keystore_status(ks::Shared& keys) {
  std::lock_guard lock(keys.mutex);
  return ks::status_json(keys.store);
}

base::Result<nlohmann::json> keystore_set_key(const Services& services, const std::string& provider,
                                              const std::string& key) {
  std::string id;
  std::string value;
  if (is_speech(provider)) {
    auto checked = provider == "deepgram" ? providers::validate_deepgram_key(key)
                                          : providers::validate_volcengine_key(key);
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

nlohmann::ordered_json model_validate_key(ProviderKeys& providers, const std::string& provider,
                                          const std::string& key) {
  nlohmann::ordered_json reply = nlohmann::ordered_json::object();
  auto answer = [&](bool ok, const char* field, std::string text) {
    reply[field] = std::move(text);
    reply["ok"] = ok;
    return reply;
  };
  if (provider == "deepgram") {
    if (!providers::validate_deepgram_key(key)) {
      return answer(false, "error", "Deepgram API key must not be empty after trimming");
    }
    return answer(true, "message",
                  "Deepgram key accepted after non-empty shape validation; no live provider probe was performed");
  }
  if (provider == "volcengine") {
    if (!providers::validate_volcengine_key(key)) return answer(false, "error", "火山引擎API Key不能为空，也不能包含空格或换行");
    return answer(true, "message", "API Key格式有效；尚未发起火山引擎实际识别验证");
  }
  const llm::ProviderKind kind = llm::parse_provider_kind(provider);
  if (kind == llm::ProviderKind::Invalid) return answer(false, "error", unknown(provider));
  if (llm::is_agent_kind(kind)) {
    return answer(false, "error", "agent providers sign in through their own CLI — no key needed");
  }
  auto proof = providers.prepare_chat_key(llm::provider_id(kind), key);
  if (!proof) return answer(false, "error", proof.error());
  // No lock is held while the provider is asked.
  if (auto valid = proof->validate(); !valid) return answer(false, "error", valid.error());
  reply["ok"] = true;
  return reply;
}

}  // namespace nelvo::commands::keys
