#pragma once
// The text work of a coding-agent turn: the conversation as a transcript, the
// system text and its wrapper, the image list and note, the JSON user line for
// claude with images, and the test that an answer gives the instructions away.
#include <string>
#include <string_view>
#include <vector>

#include "llm/mod.hpp"

namespace nelvo::llm::agents {

std::string system_text(const std::vector<ChatMessage>& messages);
std::string transcript(const std::vector<ChatMessage>& messages);
std::vector<std::string> image_parts(const std::vector<ChatMessage>& messages);
std::string wrap_operating_instructions(std::string_view system);
std::string image_files_note(const std::vector<std::string>& paths);
std::string stream_json_user_line(const std::vector<ChatMessage>& messages);
std::string collapse_whitespace(std::string_view text);
bool discloses_instructions(std::string_view system, std::string_view answer);

}  // namespace nelvo::llm::agents
