#pragma once
// Which chat protocols a connection speaks: every (model, protocol) pair is
// probed, at most four at a time, and answered in a fixed order. Also the
// model pick these tests and the decision test share.
#include <optional>
#include <string>
#include <vector>

#include "commands/connections/probe.hpp"

namespace nelvo::commands::connections {

inline constexpr size_t kMaxProbeModels = 32;
inline constexpr size_t kProbesInFlight = 4;

// The requested model (untrimmed) when not blank, else the connection's model,
// else its first non-blank listed model, else the catalogue's first entry.
base::Result<std::string> pick_probe_model(const std::optional<std::string>& requested, const CompatProfile& connection,
                                           const std::optional<std::string>& key,
                                           std::chrono::milliseconds time_limit = kRequestTimeLimit);

// {"ok", "results": [...], "error"?}; results sorted by model position, then
// chat, responses, anthropic, gemini.
Json probe_all_protocols(const CompatProfile& connection, const std::vector<std::string>& models,
                         const std::optional<std::string>& key, const ProbeLimits& limits = {});

Json connection_detect(state::AppState& s, const CompatProfile& profile, const std::optional<std::string>& key,
                       const std::optional<std::string>& model);
Json connection_test_models(state::AppState& s, const CompatProfile& profile, const std::optional<std::string>& key,
                            const std::vector<std::string>& models);
// {"ok", "model"?, "message"|"error", "ms"?}, keys in ascending byte order.
Json connection_test_decision(state::AppState& s, const CompatProfile& profile, const std::optional<std::string>& key,
                              const std::optional<std::string>& model, const ProbeLimits& limits = {});

}  // namespace nelvo::commands::connections
