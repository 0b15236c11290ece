#pragma once
// The chat provider of the coding agents: each turn runs the agent program
// once, feeds it the conversation and reads its answer back.
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "llm/agents/command.hpp"
#include "llm/mod.hpp"
#include "sys/process.hpp"

namespace nelvo::llm::agents {

class AgentCliProvider : public ChatProvider {
 public:
  explicit AgentCliProvider(AgentProgram agent) : agent_(std::move(agent)) {}
  const AgentProgram& agent() const { return agent_; }

  // Tools are not offered: the agent program runs its own. Cancelling the
  // token kills the program and removes the turn's temporary files.
  ChatResult stream_chat(const std::vector<ChatMessage>& messages, const std::vector<ToolDef>& tools,
                         const OnDelta& on_delta,
                         const base::CancellationToken& token = base::never_cancelled()) const override;
  ValidateResult validate(const base::CancellationToken& token = base::never_cancelled()) const override;

 private:
  AgentProgram agent_;
};

inline constexpr base::Duration kValidateLimit = std::chrono::seconds(30);

// Runs the row's probe arguments: exit 0 passes, anything else is classified.
ValidateResult validate_agent(const std::string& program, const std::optional<std::string>& path_override,
                              const AgentCliSpec& spec, const base::CancellationToken& token = base::never_cancelled(),
                              base::Duration limit = kValidateLimit);

// Writes the whole prompt to the child's standard input, then closes it.
std::expected<void, LlmError> write_agent_stdin(sys::Pipe pipe, const std::string& prompt,
                                                const base::CancellationToken& token);
// Reads standard error to its end and keeps its last 8192 bytes; a read error
// (or cancellation) ends the reading with what was kept.
std::string collect_stderr_tail(std::optional<sys::Pipe> pipe, const base::CancellationToken& token);

// Standard output as lines (through an 8192-byte buffer): "\n" and a "\r"
// before it removed, invalid UTF-8 replaced by U+FFFD so that the reading goes
// on. A last line without "\n" still counts.
class LineReader {
 public:
  using ReadFn = std::function<base::Result<sys::Pipe::Read>(std::span<char>)>;
  explicit LineReader(ReadFn read) : read_(std::move(read)) {}
  struct Next {
    sys::IoState state = sys::IoState::Ok;
    std::optional<std::string> line;  // nothing at the end of the output
  };
  base::Result<Next> next();

 private:
  ReadFn read_;
  std::string pending_;
  bool ended_ = false;
};

}  // namespace nelvo::llm::agents
