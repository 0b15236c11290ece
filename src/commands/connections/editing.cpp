#include "commands/connections/editing.hpp"

#include <algorithm>
#include <mutex>

#include "base/panic.hpp"
#include "base/text.hpp"
#include "config/load.hpp"
#include "config/profile.hpp"
#include "llm/kinds.hpp"
#include "state.hpp"

namespace nelvo::commands::connections {
namespace {

constexpr const char* kDecisionMode = "system_one";

// Selections that named the compatible provider lose their meaning when its
// connection moves to other addresses.
void drop_compatible_selections(config::Config& copy) {
  copy.vision.models.erase("compatible");
  if (copy.memory.provider == "compatible") {
    copy.memory.model.clear();
    copy.memory.enabled = false;
  }
}

// The first saved connection, other than `skip`, that can answer questions.
std::optional<std::string> first_chat_connection(const config::Config& copy, std::string_view skip = {}) {
  for (const auto& p : copy.compat.profiles) {
    if (p.api_mode != kDecisionMode && (skip.empty() || p.id != skip)) return p.id;
  }
  return std::nullopt;
}

// Puts the key file back after a failed configuration write: the live store
// still holds the old map.
base::Result<void> restore_key(keystore::Keystore& live, const std::string& entry,
                               const std::optional<std::string>& stored) {
  return stored ? keystore::set(live, entry, *stored) : keystore::remove(live, entry);
}

// Applies one key change to a copy of the store; the file is rewritten from it.
template <class Change>
base::Result<nlohmann::json> change_key(shell::Shell& shell, state::AppState& s, const std::string& id,
                                        Change change, const char* failure) {
  std::unique_lock config_lock(s.config->mutex);
  if (!find_profile(s.config->record.compat, id)) return base::err("connection no longer exists");
  const std::string entry = config::connection_provider_key(id);
  std::unique_lock key_lock(s.keystore.mutex);
  keystore::Keystore working = s.keystore.store;
  if (!change(working, entry)) return base::err(failure);
  s.keystore.store = std::move(working);
  nlohmann::json status = keystore::status_json(s.keystore.store);
  key_lock.unlock();
  config_lock.unlock();
  (void)shell.emit("keystore:changed", status);
  return status;
}

}  // namespace

base::Result<config::SavedConfig> save_config_locked(state::AppState& s, const config::Config& record) {
  if (!s.config_publisher) base::panic("configuration saved before setup installed its publisher");
  return s.config_publisher->save(record, config::config_path(s.account_dir));
}

base::Result<void> activate_connection(config::Config& copy, std::string_view id) {
  const std::string previous_id = copy.compat.active_profile_id;
  const std::string previous_base = copy.compat.base_url;
  auto model = config::activate_compat_profile(copy.compat, id);
  if (!model) return base::err(model.error());
  if (model->empty()) {
    copy.providers.models.erase("compatible");
  } else {
    copy.providers.models["compatible"] = *model;
  }
  if (copy.compat.active_profile_id != previous_id || copy.compat.base_url != previous_base) {
    drop_compatible_selections(copy);
  }
  return {};
}

void clear_compatible_connection(config::Config& copy) {
  config::clear_compat_connection(copy);
  drop_compatible_selections(copy);
}

void remove_profiles(std::vector<CompatProfile>& profiles, std::string_view id) {
  std::erase_if(profiles, [&](const CompatProfile& p) { return p.id == id; });
}

base::Result<void> apply_upsert(config::Config& copy, const CompatProfile& profile) {
  auto p = config::validate_compat_profile(profile);
  if (!p) return base::err(p.error());
  auto& profiles = copy.compat.profiles;
  auto same_id = std::find_if(profiles.begin(), profiles.end(), [&](const CompatProfile& q) { return q.id == p->id; });
  if (same_id != profiles.end()) {
    *same_id = *p;
  } else if (profiles.size() >= kMaxProfiles) {
    return base::err("最多可以保存 32 个供应商。");
  } else {
    profiles.push_back(*p);
  }
  const bool decision = p->api_mode == kDecisionMode;
  if (p->id == copy.compat.active_profile_id) {
    if (!decision) return activate_connection(copy, p->id);
    if (auto next = first_chat_connection(copy, p->id)) return activate_connection(copy, *next);
    clear_compatible_connection(copy);
    return {};
  }
  if (copy.compat.active_profile_id.empty() && !decision) return activate_connection(copy, p->id);
  return {};
}

bool key_needs_confirmation(state::AppState& s, const CompatProfile& saved, const CompatProfile& edited) {
  if (same_endpoints(saved, edited)) return false;
  std::lock_guard lock(s.keystore.mutex);
  return llm::provider_key(s.keystore.store.entries, config::connection_provider_key(saved.id)).has_value();
}

void emit_keystore_changed(shell::Shell& shell, const keystore::Keystore& store) {
  (void)shell.emit("keystore:changed", keystore::status_json(store));
}

base::Result<config::Config> connection_upsert(state::AppState& s, const CompatProfile& profile) {
  std::unique_lock lock(s.config->mutex);
  config::Config& live = s.config->record;
  // Looked up as it will be stored: " a " edits the connection "a", whose key
  // must not follow it to other addresses either.
  const CompatProfile* saved = find_profile(live.compat, base::text::trim(profile.id));
  if (saved && key_needs_confirmation(s, *saved, profile)) {
    return base::err("端点已更改，请使用连接保存操作同时确认新密钥，或明确清空密钥。");
  }
  config::Config copy = config::clone_config(live);
  if (auto applied = apply_upsert(copy, profile); !applied) return base::err(applied.error());
  auto written = save_config_locked(s, copy);
  if (!written) return base::err("Unable to save connection configuration");
  live = std::move(copy);
  lock.unlock();
  s.config_publisher->announce(*written);
  return std::move(written->snapshot);
}

base::Result<config::Config> connection_save(shell::Shell& shell, state::AppState& s, const CompatProfile& profile,
                                             const std::optional<std::string>& key) {
  auto p = config::validate_compat_profile(profile);
  if (!p) return base::err(p.error());
  std::optional<std::string> key_arg;
  if (key) {
    key_arg = base::text::trim(*key);
    if (key_arg->size() > kMaxKeyBytes) return base::err("API 密钥不能超过 16384 个字符");
  }

  std::unique_lock config_lock(s.config->mutex);
  config::Config& live = s.config->record;
  const CompatProfile* saved = find_profile(live.compat, p->id);
  const std::string entry = config::connection_provider_key(p->id);
  std::unique_lock key_lock(s.keystore.mutex);
  const std::optional<std::string> stored = llm::provider_key(s.keystore.store.entries, entry);
  if (saved && !key_arg && stored && !same_endpoints(*saved, *p)) {
    return base::err("端点已更改，请输入该端点的 API 密钥，或明确清空密钥后再保存。");
  }
  config::Config copy = config::clone_config(live);
  if (auto applied = apply_upsert(copy, *p); !applied) return base::err(applied.error());

  keystore::Keystore working = s.keystore.store;
  bool key_changed = false;
  if (key_arg && !key_arg->empty() && key_arg != stored) {
    if (!keystore::set(working, entry, *key_arg)) return base::err("Unable to save API key");
    key_changed = true;
  } else if (key_arg && key_arg->empty() && stored) {
    if (!keystore::remove(working, entry)) return base::err("Unable to clear API key");
    key_changed = true;
  }

  auto written = save_config_locked(s, copy);
  if (!written) {
    if (key_changed && !restore_key(s.keystore.store, entry, stored)) {
      return base::err("连接配置保存失败，密钥状态也无法自动恢复；请重新检查并输入密钥后保存。");
    }
    return base::err("无法保存连接配置；原连接和密钥已保留。");
  }
  s.keystore.store = std::move(working);
  live = std::move(copy);
  key_lock.unlock();
  config_lock.unlock();
  s.config_publisher->announce(*written);
  if (key_changed) {
    std::lock_guard relock(s.keystore.mutex);
    emit_keystore_changed(shell, s.keystore.store);
  }
  return std::move(written->snapshot);
}

base::Result<config::Config> connection_remove(shell::Shell& shell, state::AppState& s, const std::string& id) {
  std::unique_lock config_lock(s.config->mutex);
  config::Config& live = s.config->record;
  if (!find_profile(live.compat, id)) return base::err("connection no longer exists");
  const std::string entry = config::connection_provider_key(id);

  config::Config copy = config::clone_config(live);
  remove_profiles(copy.compat.profiles, id);
  if (copy.compat.active_profile_id == id) {
    if (auto next = first_chat_connection(copy)) {
      if (auto activated = activate_connection(copy, *next); !activated) return base::err(activated.error());
    } else {
      clear_compatible_connection(copy);
      auto& disabled = copy.providers.disabled;
      if (std::find(disabled.begin(), disabled.end(), "compatible") == disabled.end()) disabled.push_back("compatible");
    }
  }

  std::unique_lock key_lock(s.keystore.mutex);
  const std::optional<std::string> stored = llm::provider_key(s.keystore.store.entries, entry);
  keystore::Keystore working = s.keystore.store;
  if (!keystore::remove(working, entry)) return base::err("Unable to remove the connection credential");

  auto written = save_config_locked(s, copy);
  if (!written) {
    if (!restore_key(s.keystore.store, entry, stored)) {
      return base::err(
          "Connection save failed; the stored credential could not be restored. Re-enter it before using this "
          "connection.");
    }
    return base::err("Unable to save connection removal; no profile was removed");
  }
  s.keystore.store = std::move(working);
  live = std::move(copy);
  key_lock.unlock();
  config_lock.unlock();
  s.config_publisher->announce(*written);
  {
    std::lock_guard relock(s.keystore.mutex);
    emit_keystore_changed(shell, s.keystore.store);
  }
  return std::move(written->snapshot);
}

base::Result<nlohmann::json> connection_set_key(shell::Shell& shell, state::AppState& s, const std::string& id,
                                                const std::string& key) {
  std::string trimmed = base::text::trim(key);
  if (trimmed.empty() || trimmed.size() > kMaxKeyBytes) {
    return base::err(
        "API key must be non-empty and at most 16384 characters; use Remove key for a keyless connection");
  }
  return change_key(
      shell, s, id,
      [&](keystore::Keystore& working, const std::string& entry) { return keystore::set(working, entry, trimmed); },
      "Unable to save API key");
}

base::Result<nlohmann::json> connection_remove_key(shell::Shell& shell, state::AppState& s, const std::string& id) {
  return change_key(
      shell, s, id, [](keystore::Keystore& working, const std::string& entry) { return keystore::remove(working, entry); },
      "Unable to remove API key");
}

}  // namespace nelvo::commands::connections
