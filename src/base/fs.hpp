#pragma once
// File helpers: atomic replace and whole-file reads.
#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace nelvo::base {

enum class TempName { Sibling, Random };

// Writes a sibling temporary file (`path` + ".tmp", or a random ".tmp" name),
// flushes, fsyncs and renames it over `path`; the target is never half-written.
// The file is created with `mode` from its first byte.
Result<void> write_atomic(const std::filesystem::path& path, std::string_view bytes, unsigned mode = 0644,
                          TempName temp = TempName::Sibling);

Result<std::string> read_file(const std::filesystem::path& path);

// Whether `file` exists and its real path lies below the real path of `folder`.
bool lies_inside(const std::filesystem::path& file, const std::filesystem::path& folder);

}  // namespace nelvo::base
