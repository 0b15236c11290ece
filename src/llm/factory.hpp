#pragma once
// Builds the chat provider of one HTTP provider kind from the configuration,
// an optional key and a model.
#include <memory>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "llm/kinds.hpp"
#include "llm/mod.hpp"
#include "llm/settings.hpp"

namespace nelvo::llm {

// The public service bases; tests point them at loopback servers.
struct PublicBases {
  std::string openai = "https://api.openai.com";
  std::string anthropic = "https://api.anthropic.com";
  std::string gemini = "https://generativelanguage.googleapis.com";
  std::string openrouter = "https://openrouter.ai";
  std::string ollama = "http://127.0.0.1:11434";
};

// Coding agents are run by their own harness; this stands in for them here.
class AgentPlaceholderProvider final : public ChatProvider {
 public:
  ChatResult stream_chat(const std::vector<ChatMessage>&, const std::vector<ToolDef>&, const OnDelta&,
                         const base::CancellationToken&) const override;
  ValidateResult validate(const base::CancellationToken&) const override;
};

// With `check_loopback_owner` its requests go to a loopback server only when
// that server belongs to this user, root or a system account (the account
// service's upstreams get the screenshots and questions of every user).
base::Result<std::unique_ptr<ChatProvider>> http_provider_factory(const CompatPrefs& compat, ProviderKind kind,
                                                                  const std::optional<std::string>& api_key,
                                                                  const std::string& model,
                                                                  const PublicBases& bases = {},
                                                                  bool check_loopback_owner = false);

}  // namespace nelvo::llm
