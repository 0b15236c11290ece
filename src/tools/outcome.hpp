#pragma once
// What one tool call gives the model: text, at most one JPEG image, and
// whether the call failed.
#include <optional>
#include <string>

namespace nelvo::tools {

struct ToolOutcome {
  std::string content;
  std::optional<std::string> image;  // one JPEG image
  bool is_error = false;

  static ToolOutcome ok(std::string text) { return {std::move(text), std::nullopt, false}; }
  static ToolOutcome error(std::string text) { return {std::move(text), std::nullopt, true}; }
};

}  // namespace nelvo::tools
