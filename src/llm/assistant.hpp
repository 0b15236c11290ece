#pragma once
// The hosted assistant service as a chat provider: the last user message, a
// workflow, a model and instructions go out; a Chat Completions stream comes back.
#include <chrono>
#include <string>

#include "llm/mod.hpp"
#include "platform/session.hpp"

namespace nelvo::llm::assistant {

// The signed-in hosted account; this provider reads its base URL (normalised by
// the platform client), token, model and answer models.
using Session = platform::Session;

struct Limits {
  std::chrono::milliseconds connect_timeout{10'000};
  std::chrono::milliseconds overall_timeout{190'000};
  size_t max_body_bytes = 16 * 1024 * 1024;
};

class HostedChatProvider final : public ChatProvider {
 public:
  HostedChatProvider(Session session, std::string instructions, std::string transcript, std::string workflow,
                     Limits limits = {})
      : session(std::move(session)),
        instructions(std::move(instructions)),
        transcript(std::move(transcript)),
        workflow(std::move(workflow)),
        limits(limits) {}

  const Session session;
  const std::string instructions;
  const std::string transcript;
  const std::string workflow;  // "written" or "interview"
  const Limits limits;

  // The request body for one turn, or NoModel when there is no user message.
  std::expected<json, LlmError> request_body(const std::vector<ChatMessage>& messages) const;

  ChatResult stream_chat(const std::vector<ChatMessage>& messages, const std::vector<ToolDef>& tools,
                         const OnDelta& on_delta, const base::CancellationToken& token) const override;
  ValidateResult validate(const base::CancellationToken& token) const override;
};

}  // namespace nelvo::llm::assistant
