#include "config/publish.hpp"

#include "config/json.hpp"
#include "config/save.hpp"

namespace nelvo::config {

base::Result<void> emit_changed(shell::Shell& shell, const Config& config) {
  auto payload = to_json_string(config);
  if (!payload) return base::err(payload.error());
  return shell.emit_json_text("config:changed", *payload);
}

base::Result<SavedConfig> Publisher::save(const Config& config, const std::filesystem::path& path) {
  if (auto saved = config::save(config, path); !saved) return base::err(saved.error());
  std::lock_guard lock(sequence_mutex_);
  return SavedConfig{++next_sequence_, clone_config(config)};
}

bool Publisher::announce(const SavedConfig& saved) {
  std::lock_guard lock(announce_mutex_);
  if (saved.sequence <= announced_) return false;
  announced_ = saved.sequence;
  return emit_changed(shell_, saved.snapshot).has_value();
}

}  // namespace nelvo::config
