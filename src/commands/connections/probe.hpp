#pragma once
// One protocol probe: the smallest request a chat protocol allows (two when
// the bare-host fallback applies), timed, with its reply checked for answer
// text in the protocol's own shape. Every outcome is a result record.
#include <chrono>
#include <optional>
#include <string>

#include "base/runtime.hpp"
#include "commands/connections/catalog.hpp"

namespace nelvo::commands::connections {

inline constexpr const char* kProbePrompt = "Reply with OK.";
inline constexpr size_t kProbeReplyLimit = 1'048'576;

// Limits of one probe; the decision test brings its own reply limit.
struct ProbeLimits {
  std::chrono::milliseconds request = kRequestTimeLimit;
};

// The JSON body a probe sends for "chat", "responses", "anthropic" or "gemini".
Json probe_body(const std::string& protocol, const std::string& model);

// Checks of a parsed reply, each true when it carries non-blank answer text.
bool content_has_text(const nlohmann::json& content);
bool chat_choices_have_text(const nlohmann::json& reply);
bool responses_output_has_text(const nlohmann::json& reply);
bool anthropic_content_has_text(const nlohmann::json& reply);
bool gemini_candidates_have_text(const nlohmann::json& reply);

// {"api_mode", "endpoint", "error"|"message", "model", "ms", "ok", "status"?},
// keys in ascending byte order. `protocol` is one of "chat", "responses",
// "anthropic", "gemini", "system_one". Takes no lock.
Json probe_protocol(const CompatProfile& connection, const std::string& model, const std::string& protocol,
                    const std::optional<std::string>& key, const ProbeLimits& limits = {},
                    const base::CancellationToken& token = base::never_cancelled());

}  // namespace nelvo::commands::connections
