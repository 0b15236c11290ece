#pragma once
// The ask run: history, context and the user's turn, the streamed answer with
// its tool calls, retries and image description, the assistant's turn, and the
// background follow-ups (title, compaction, memory extraction).
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ask/attachments.hpp"
#include "ask/runtime.hpp"
#include "ask/send.hpp"
#include "llm/route.hpp"
#include "memory/extract.hpp"
#include "screen_read.hpp"
#include "session_lifecycle.hpp"
#include "shell/shell.hpp"

namespace nelvo::ask {

inline constexpr int kToolSteps = 8;
inline constexpr const char* kBudgetExhausted = "tool-call budget exhausted";
inline constexpr const char* kToolDenied = "The user denied this tool call.";
inline constexpr const char* kAnswerNotSaved = "无法保存这次回答，请检查本地存储";
inline constexpr size_t kMeetingChars = 16'000;
inline constexpr int64_t kProfileFacts = 50;

// Everything `ask::send` settled for the run.
struct RunPlan {
  uint64_t run = 0;
  base::CancellationToken token;
  std::optional<session_lifecycle::SessionOperationGuard> guard;
  int64_t session_id = 0;
  std::string session_token;
  std::optional<std::string> compact;
  std::optional<int64_t> compact_through;
  std::optional<int64_t> listen_id;
  std::string question;      // as asked; stored and shown
  std::string request_text;  // the question inside an "{input}" preset
  std::optional<std::string> preset_id;
  std::string instruction;  // a preset without "{input}"
  std::string language;
  std::string screenshot_prompt;
  bool with_screen = false;
  bool regenerate = false;
  bool memory_on = false;
  std::vector<DecodedAttachment> uploads;
  std::vector<llm::ProviderRoute> chain;
  std::optional<screen_read::ImageDescriber> describer;
  std::optional<memory::Extractor> extractor;
};

// Runs on a task of its own; holds the plan's guard until it ends. Reports
// through the ask events; a cancelled run ends silently.
void run_pipeline(std::shared_ptr<AskRuntime> runtime, shell::Shell& shell, AskContext ctx, RunPlan plan);

// Fills an "{input}" preset: "{lang}" becomes the language, "{input}" the question.
std::string fill_preset(const std::string& text, const std::string& language, const std::string& question);

}  // namespace nelvo::ask
