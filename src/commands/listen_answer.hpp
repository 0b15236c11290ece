#pragma once
// The answer commands of listening: answer now (from the transcript, or in
// manual accurate mode from the recordings), stop the answer, read it, and a
// typed question with screenshots.
#include <memory>
#include <string>
#include <vector>

#include "ask/service.hpp"
#include "base/result.hpp"
#include "listen/answer.hpp"
#include "shell/shell.hpp"
#include "state.hpp"

namespace nelvo::commands::listen {

inline constexpr size_t kMaxTypedChars = 20'000;
inline constexpr size_t kMaxScreenshots = 5;

base::Result<void> listen_answer_now(state::AppState& s);
void listen_answer_stop(state::AppState& s);
shell::Json listen_answer_status(state::AppState& s);

// Decodes the screenshots of a typed question, in order.
base::Result<std::vector<nelvo::listen::Screenshot>> prepare_screenshots(
    const std::vector<ask::AskAttachmentInput>& attachments);
base::Result<shell::Json> listen_answer_send(shell::Shell& shell, std::shared_ptr<state::AppState> s,
                                             const std::string& text,
                                             const std::vector<ask::AskAttachmentInput>& attachments);

}  // namespace nelvo::commands::listen
