#pragma once
// Provider kinds, their built-in models, and the model and key lookups.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "llm/settings.hpp"

namespace nelvo::llm {

enum class ProviderKind : uint8_t {
  OpenAi = 0,
  Anthropic = 1,
  Gemini = 2,
  OpenRouter = 3,
  Ollama = 4,
  Compatible = 5,
  ClaudeCode = 6,
  Codex = 7,
  OpenCode = 8,
  GeminiCli = 9,
  Devin = 10,
  Pi = 11,
  Invalid = 255,
};

// ASCII case-insensitive, not trimmed; Invalid for anything else.
ProviderKind parse_provider_kind(std::string_view id);
std::string_view provider_id(ProviderKind kind);
bool is_http_kind(ProviderKind kind);
bool is_agent_kind(ProviderKind kind);
// The built-in model list; the first entry is the default model.
const std::vector<std::string>& default_models(ProviderKind kind);

// The configured model for the id (exact key), else the kind's default, else "".
std::string provider_model(const TextMap& models, std::string_view id);
// The key for an entry id. "volcengine" comes from the hosted session while an
// account is signed in.
std::optional<std::string> provider_key(const TextMap& keystore, std::string_view id);
std::string active_connection_key_id(const CompatPrefs& compat);

}  // namespace nelvo::llm
