#pragma once
// Tool names as the model providers see them. Our full names ("clipboard_read",
// "mcp:fs:read_text_file") may hold ':' and other characters that the
// providers' function-name rules refuse (letters, digits, '_' and '-', a
// leading letter or '_' and at most 63 characters for Gemini's calls), so each
// request offers wire names and maps the model's calls back through them.
// Pages, grants and approvals keep the full names.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "llm/mod.hpp"

namespace nelvo::tools {

inline constexpr size_t kMaxWireName = 63;

// The name sent for `full` when nothing else took it: built-in names as they
// are, "mcp:S:T" as "mcp__S__T", every character outside [A-Za-z0-9_-] as '_'.
std::string plain_wire_name(std::string_view full);

// The wire names of one request, assigned in offer order.
class WireNames {
 public:
  // The wire name of `full`, assigning one on first use: the plain name, or,
  // when that is longer than 63 characters or already taken, its first 54
  // characters, '_' and 8 hex digits of the SHA-256 of the full name.
  const std::string& assign(const std::string& full);
  // The full name a wire name stands for, or nothing when none was offered.
  std::optional<std::string> full_name(std::string_view wire) const;
  std::optional<std::string> wire_name(std::string_view full) const;

 private:
  std::map<std::string, std::string, std::less<>> to_wire_;
  std::map<std::string, std::string, std::less<>> to_full_;
};

// Declarations under their wire names, with the map back to the full names.
struct OfferedTools {
  std::vector<llm::ToolDef> defs;
  WireNames names;
};
OfferedTools offer(const std::vector<llm::ToolDef>& specs);

// What an approval shows: the full name, then the arguments as indented JSON,
// at most 1,000 characters in all.
std::string call_summary(std::string_view full_name, const llm::json& arguments);

}  // namespace nelvo::tools
