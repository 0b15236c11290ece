#pragma once
// The commands that store, remove and key saved connections. They keep the
// saved list, the active connection and the key store consistent: a key never
// follows a connection to addresses it was not saved for, and the live records
// change only after every file involved was written.
//
// Locks: the configuration lock first, the key store's inside it and released
// first. "config:changed" leaves after both are released.
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "commands/connections/profile.hpp"
#include "config/publish.hpp"
#include "keystore.hpp"
#include "shell/shell.hpp"

namespace nelvo::commands::connections {

// At most this many saved connections.
inline constexpr size_t kMaxProfiles = 32;

// Call with the configuration lock held: writes config.toml of the account
// through the one publisher.
base::Result<config::SavedConfig> save_config_locked(state::AppState& s, const config::Config& record);

// Validates `profile` and stores it in the copy, moving the active connection
// as the rules say.
base::Result<void> apply_upsert(config::Config& copy, const CompatProfile& profile);
// Makes a saved connection the active one in the copy; the selections that
// named the compatible provider go when it moves to other addresses.
base::Result<void> activate_connection(config::Config& copy, std::string_view id);
// No active connection, and no selection left that named it.
void clear_compatible_connection(config::Config& copy);
void remove_profiles(std::vector<CompatProfile>& profiles, std::string_view id);
// Call with the configuration lock held: whether edited endpoints would carry
// a stored key away. Takes the key-store lock by itself.
bool key_needs_confirmation(state::AppState& s, const CompatProfile& saved, const CompatProfile& edited);
// "keystore:changed" with the store's status to every window; a failure is ignored.
void emit_keystore_changed(shell::Shell& shell, const keystore::Keystore& store);

base::Result<config::Config> connection_upsert(state::AppState& s, const CompatProfile& profile);
base::Result<config::Config> connection_save(shell::Shell& shell, state::AppState& s, const CompatProfile& profile,
                                             const std::optional<std::string>& key);
base::Result<config::Config> connection_remove(shell::Shell& shell, state::AppState& s, const std::string& id);
base::Result<nlohmann::json> connection_set_key(shell::Shell& shell, state::AppState& s, const std::string& id,
                                                const std::string& key);
base::Result<nlohmann::json> connection_remove_key(shell::Shell& shell, state::AppState& s, const std::string& id);

}  // namespace nelvo::commands::connections
