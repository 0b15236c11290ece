#pragma once
// Provider facts the configuration relies on: catalogue ids, their groups,
// built-in default models, and the http(s) URL test for connections.
#include <cstdint>
#include <string>
#include <string_view>

#include "config/config.hpp"

namespace nelvo::config {

inline constexpr uint8_t kNoProvider = 255;

// Catalogue index (0-5 HTTP chat providers, 6-11 coding agents) of a text
// whose ASCII letters lowered equal a catalogue id; kNoProvider otherwise
// (no trimming, the empty text included).
uint8_t parse_provider_kind(std::string_view text);
bool is_provider_id(std::string_view text);
bool is_agent_id(std::string_view text);
// openai, gemini, openrouter, compatible (in any ASCII case).
bool is_vision_provider(std::string_view text);

// The selected model of a provider: the map's non-empty entry for exactly
// that id, else the built-in default of its kind, else "".
std::string provider_model(const TextMap& models, std::string_view provider_id);

// A usable http(s) connection URL: trimmed, no control characters, http or
// https, a host, and no credentials, query or fragment.
bool is_http_url(std::string_view text);

}  // namespace nelvo::config
