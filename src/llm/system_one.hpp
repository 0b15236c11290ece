#pragma once
// The decision test of a Dadiru Zuv connection: one fixed probability question
// ("Is this a test?" about the state "ping") sent to its "/systemone" endpoint;
// it passes when the service answers it with a probability from 0 to 1.
#include <nlohmann/json.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "base/runtime.hpp"
#include "llm/connection_urls.hpp"
#include "llm/settings.hpp"

namespace nelvo::llm::system_one {

// The vendor's cloud: its "ark." hosts want the beta header of the decision API.
inline constexpr std::string_view kVendorCloudDomain = "volces.com";
inline constexpr std::string_view kVendorHeader = "ark-beta-systemone-api";

inline constexpr size_t kReplyLimit = 262'144;
inline constexpr std::chrono::milliseconds kTimeLimit = std::chrono::seconds(30);

// {"model", "state": {"text": "ping"}, "questions": {"ok": {...}}}, the model trimmed.
nlohmann::ordered_json decision_body(std::string_view model);

// The base URL with its path ending in exactly one "/systemone".
base::Result<std::string> decision_url(std::string_view base_url);

// The connection's headers for the decision request to `host`: the bearer
// key, the custom headers, and the vendor header for "ark." hosts of the
// vendor's cloud unless the custom headers set it.
base::Result<HeaderSet> decision_headers(const std::optional<std::string>& key, const TextMap& headers,
                                         std::string_view host);

// The probability answered for the question "ok". Nothing when the reply is
// not one JSON value, a named member is missing or repeated, the decision is
// not of type "noul" or its value is not a number. Records may also come in
// their array form.
std::optional<double> read_decision_probability(std::string_view body);

// Sends the test; success, or the failure's user-facing text.
base::Result<void> test_decision(std::string_view base_url, std::string_view model,
                                 const std::optional<std::string>& key, const TextMap& headers,
                                 const base::CancellationToken& token = base::never_cancelled(),
                                 std::chrono::milliseconds time_limit = kTimeLimit);

}  // namespace nelvo::llm::system_one
