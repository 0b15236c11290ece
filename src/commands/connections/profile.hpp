#pragma once
// A connection record as the pages send it: its decoding, its endpoint set
// (which decides whether a stored key may follow edited addresses), the key a
// probe sends, and the checks made before any probe request.
#include <nlohmann/json.hpp>

#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "config/config.hpp"

namespace nelvo::state {
struct AppState;
}

namespace nelvo::commands::connections {

// The configuration module, not the configuration commands next door.
namespace config = nelvo::config;
using config::CompatProfile;

// Keys of every connection reply, in the order they are inserted.
using Json = nlohmann::ordered_json;

// Longest API key accepted, in UTF-8 bytes.
inline constexpr size_t kMaxKeyBytes = 16384;

// The `profile` argument: an object by key, or an array of at most nine
// values in field order. The error is the reason only; the dispatcher's
// argument error wraps it.
base::Result<CompatProfile> deserialize_profile(const nlohmann::json& value);

// Trimmed, trailing '/' removed, then (when it parses) the URL's standard form
// with trailing '/' removed from its path.
std::string normalize_endpoint_url(std::string_view text);
std::set<std::string> endpoint_set(const CompatProfile& profile);
bool same_endpoints(const CompatProfile& saved, const CompatProfile& edited);

// An explicit key is trimmed (blank: none) and the key store is not asked;
// without one the key stored for the saved connection of the same id, only
// while its endpoints are unchanged. Takes the configuration lock, then the
// key store's; both are released on return.
std::optional<std::string> resolve_probe_key(state::AppState& s, const CompatProfile& profile,
                                             const std::optional<std::string>& key);

// The first failing check's text: model length, key length, the protocol
// endpoints the profile names.
std::optional<std::string> check_probe_inputs(const CompatProfile& profile, const std::optional<std::string>& key,
                                              std::string_view model);

// The first saved connection with exactly `id`.
const CompatProfile* find_profile(const config::CompatPrefs& compat, std::string_view id);

}  // namespace nelvo::commands::connections
