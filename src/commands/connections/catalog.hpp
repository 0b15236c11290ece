#pragma once
// A connection's remote model catalogue: the request (with the one route
// fallback), the capped body, the reply shapes endpoints answer with, and the
// two commands that report on it.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/runtime.hpp"
#include "commands/connections/profile.hpp"
#include "commands/providers.hpp"
#include "net/http.hpp"

namespace nelvo::commands::connections {

using providers::CatalogEntry;  // `name` is the label shown to the user

// Each request of a catalogue read or a probe gets this limit of its own:
// connecting, sending, the head and the whole body.
inline constexpr std::chrono::milliseconds kRequestTimeLimit = std::chrono::seconds(30);

inline constexpr size_t kCatalogBodyLimit = 8'388'608;
inline constexpr size_t kCatalogEntryLimit = 10'000;
inline constexpr size_t kModelIdLimit = 256;

// All body bytes (those the send step read first included), or the overflow
// text as soon as they would pass `limit`; the rest is then not read.
base::Result<std::string> read_capped_body(net::http::Response& response, size_t limit, std::string_view overflow_text);

// The entries of a catalogue body: one leading byte-order mark allowed, the
// reported-error rule, the first entry array, ids trimmed and taken once.
base::Result<std::vector<CatalogEntry>> read_catalog(std::string_view body);

// Reads the catalogue of `connection`, sending `key` as its authentication
// header (none when absent). Takes no lock.
base::Result<std::vector<CatalogEntry>> fetch_model_catalog(const CompatProfile& connection,
                                                           const std::optional<std::string>& key,
                                                           const base::CancellationToken& token = base::never_cancelled(),
                                                           std::chrono::milliseconds time_limit = kRequestTimeLimit);

// {"ok", "models": [{"id", "name"}...], "error"?}
Json connection_models(state::AppState& s, const CompatProfile& profile, const std::optional<std::string>& key);
// {"ok", "scope": "catalog", "model_count"?, "message"?, "error"?}
Json connection_validate(state::AppState& s, const std::string& id);

}  // namespace nelvo::commands::connections
