#pragma once
// The section's keys in keys.toml, written line by line: the operator's own
// lines and comments stay as they are, the file stays 0600 and is replaced
// atomically. A key is shown back only masked.
#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace nelvo::account {

// Adds the line `name = "value"`, or replaces the value of an existing one.
base::Result<void> set_key(const std::filesystem::path& file, std::string_view name, std::string_view value);
// Removes the line of `name`; a name that is not there changes nothing.
base::Result<void> remove_key(const std::filesystem::path& file, std::string_view name);

// "••••" and the last 4 characters (all of a short key stays hidden).
std::string masked_key(std::string_view key);

}  // namespace nelvo::account
