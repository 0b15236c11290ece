#pragma once
// One answer as the program asks for it (the last user message with its
// images, instructions, transcript and model choice), and the conversation
// the service writes for its upstream: the program sends no system text of
// its own, so each workflow's prompt is written here.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "llm/mod.hpp"

namespace nelvo::account {

enum class Workflow { Written, Interview };
std::string_view workflow_name(Workflow workflow);

struct AssistRequest {
  std::string model;  // the workflow's own name: the service picks
  std::optional<std::string> selected_model;
  std::string instructions;
  std::string transcript;
  llm::ChatMessage question;  // text and JPEG image parts, in the order sent
  bool has_images() const;
};

// Reads what the program sends; the error is the refusal's text.
base::Result<AssistRequest> read_assist_request(std::string_view body);

// The system prompt and the question for the upstream; `without_images`
// leaves the images out and tells the model so.
std::vector<llm::ChatMessage> upstream_messages(Workflow workflow, const AssistRequest& request, bool without_images);

// Leads an answer given without the images that came with the question.
inline constexpr const char* kTextOnlyNote = "（当前没有能读取截图的模型，以下回答只依据文字内容。）\n\n";

}  // namespace nelvo::account
