#pragma once
// Saved connections: the stored form and its limits, activation, and the
// key-store entry of a connection's API key. Plain functions, no side effects.
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "config/config.hpp"

namespace nelvo::config {

// "auto", "chat", "responses", "anthropic", "gemini", "system_one" after trimming.
bool is_known_api_mode(std::string_view mode);

// The profile in stored form (trimmed, trailing '/' removed from URLs, models
// deduplicated), or the text of the first limit it breaks.
base::Result<CompatProfile> validate_compat_profile(CompatProfile profile);

// Trimmed, without empty entries and repeats; first occurrences keep their order.
std::vector<std::string> dedupe_model_ids(const std::vector<std::string>& ids);

// Makes the first profile with exactly `id` the active one and mirrors its
// name, base URL and protocol; gives its model. Fails with "连接不存在。".
base::Result<std::string> activate_compat_profile(CompatPrefs& compat, std::string_view id);

// No active connection: mirror emptied, protocol "auto", and the "compatible"
// model selection removed. The saved profiles stay.
void clear_compat_connection(Config& config);

// "compatible" for the migrated "legacy" connection, else "connection:" + id.
std::string connection_provider_key(std::string_view id);

}  // namespace nelvo::config
