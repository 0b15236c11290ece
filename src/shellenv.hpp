#pragma once
// The PATH value every child program gets: the program's own PATH, cleaned of
// empty and repeated entries, computed once per process.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/runtime.hpp"

namespace nelvo::shellenv {

// Windows form: ';' separates, double quotes group (the quotes are dropped).
std::vector<std::string> split_windows_path(std::string_view value);
// Joins with ';', quoting entries that contain ';'.
std::string join_windows_path(const std::vector<std::string>& entries);
// Linux form: ':' separates; no quoting exists.
std::vector<std::string> split_unix_path(std::string_view value);
std::string join_unix_path(const std::vector<std::string>& entries);

// Keeps non-empty entries that are not the same path as an earlier one, in
// order. `windows` treats '\' and '/' alike as separators.
std::vector<std::string> dedupe_entries(const std::vector<std::string>& entries, bool windows);

// Clean form of a whole value (invalid UTF-8 becomes U+FFFD).
std::string clean_windows_path(std::string_view value);
std::string clean_unix_path(std::string_view value);

struct ShellEnvironment {
  base::OnceCell<std::string> path;
};

// Computes on the first call (from the process's PATH), then returns the same text.
const std::string& resolved_path(ShellEnvironment& env);
// Non-waiting read: the text only when already computed.
std::optional<std::string> resolved_path_if_ready(const ShellEnvironment& env);

}  // namespace nelvo::shellenv
