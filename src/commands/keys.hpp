#pragma once
// The key-store commands: the masked status, setting a provider's key (proved
// against the provider first) and removing it. Each change is announced to all
// windows as "keystore:changed".
#include <nlohmann/json.hpp>

#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "config/config.hpp"
#include "keystore.hpp"
#include "llm/factory.hpp"
#include "shell/shell.hpp"

namespace nelvo::commands::keys {

// A chat key ready to be proved: the entry id it is kept under and the proof
// itself, which lists the provider's models (the list is discarded).
struct ChatKeyProof {
  std::string entry_id;
  std::function<base::Result<void>()> validate;
};

// What the commands need of the configuration and the provider factory.
class ProviderKeys {
 public:
  virtual ~ProviderKeys() = default;
  // Takes and releases the configuration lock: builds the provider of the HTTP
  // chat kind `provider_id` (canonical id) with `key` and its configured model,
  // and names its entry (for "compatible" the active connection's key id).
  // An error is the factory's text. The proof runs later with no lock held.
  virtual base::Result<ChatKeyProof> prepare_chat_key(std::string_view provider_id, const std::string& key) = 0;
  // Takes and releases the configuration lock: the entry id of a chat kind's key.
  virtual std::string chat_key_entry_id(std::string_view provider_id) = 0;
};

// The provider factory over the live configuration record.
class FactoryProviderKeys final : public ProviderKeys {
 public:
  FactoryProviderKeys(std::mutex& config_lock, const config::Config& record, const llm::PublicBases& bases)
      : config_lock_(config_lock), record_(record), bases_(bases) {}
  base::Result<ChatKeyProof> prepare_chat_key(std::string_view provider_id, const std::string& key) override;
  std::string chat_key_entry_id(std::string_view provider_id) override;

 private:
  std::mutex& config_lock_;
  const config::Config& record_;
  const llm::PublicBases& bases_;
};

struct Services {
  nelvo::keystore::Shared& keys;
  shell::Shell& shell;
  ProviderKeys& providers;
  // Refreshes the voice readiness after a speech key changed; may be empty.
  std::function<void()> refresh_voice_status;
};

base::Result<nlohmann::json> keystore_status(nelvo::keystore::Shared& keys);
// Runs as an asynchronous task: the proof of a chat key may take a while.
base::Result<nlohmann::json> keystore_set_key(const Services& services, const std::string& provider,
                                              const std::string& key);
base::Result<nlohmann::json> keystore_remove_key(const Services& services, const std::string& provider);

// Whether a key would work, storing nothing: speech keys by their shape, chat
// keys by a live model listing, agents need none. Always a reply
// {"error"|"message"?, "ok"}, never a failure.
nlohmann::ordered_json model_validate_key(ProviderKeys& providers, const std::string& provider, const std::string& key);

}  // namespace nelvo::commands::keys
