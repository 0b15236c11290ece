#pragma once
// The work of one answer run: the question, the recent transcript and the
// listen prompt become a chat request to the first route (the hosted
// "interview" workflow while signed in); the answer streams into the record
// and the question and answer are stored with the listen session.
#include <cstdint>
#include <string>
#include <vector>

#include "listen/answer.hpp"
#include "llm/mod.hpp"

namespace nelvo::listen {
struct ListenRuntime;
}

namespace nelvo::listen::answer {

inline constexpr size_t kTranscriptRows = 48;
inline constexpr size_t kTranscriptChars = 16'000;

// The system message and the user message.
std::vector<llm::ChatMessage> answer_messages(const std::string& question, const std::string& transcript,
                                              const std::string& language_code, const std::string& listen_prompt);

// Runs on the answer thread to the end; the outcome for finish_run.
Outcome answer_task(ListenRuntime& runtime, uint64_t run);

}  // namespace nelvo::listen::answer
