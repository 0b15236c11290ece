#pragma once
// Repairs a record just read from a file so every section holds usable
// values. Silent: never fails, logs nothing; whatever it drops is gone.
#include <optional>
#include <string>
#include <string_view>

#include "config/config.hpp"

namespace nelvo::config {

void normalize(Config& config);

// Custom preset rules (no trimming here); nothing when valid, else the message.
std::optional<std::string> validate_preset(const Preset& preset);

// MCP server rules (no trimming here); nothing when valid, else the message.
std::optional<std::string> validate_mcp_server(const McpServerPref& server);

// A name `tools.allowed` keeps: 1 to 64 bytes of a-z, 0-9 and '_', or "mcp:"
// followed by at least one more byte.
bool is_allowed_tool_name(std::string_view name);

// The text in double quotes with quotes, backslashes and control characters
// escaped. Messages write \0, \t, \r, \n and \u{hex}; a TOML basic string
// takes \b, \t, \n, \f, \r and \uXXXX instead (TOML knows no other forms).
enum class QuoteStyle { Message, Toml };
std::string quoted(std::string_view text, QuoteStyle style = QuoteStyle::Message);

}  // namespace nelvo::config
