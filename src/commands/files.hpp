#pragma once
// Exports through the save dialog: a page's Markdown text, a meeting's WAV recording.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "shell/shell.hpp"
#include "state.hpp"

namespace nelvo::commands::files {

// The dialog's proposed name: separators and control characters removed, cut
// at 80 characters, trimmed; `fallback` when nothing is left.
std::string sanitize_suggested_name(std::string_view suggested, std::string_view fallback);

// Blocking steps (run on the blocking pool): the chosen path, or nothing when cancelled.
base::Result<std::optional<std::string>> pick_and_write_text(shell::Shell& shell, std::string_view suggested,
                                                             std::string_view contents);
base::Result<std::optional<std::string>> pick_and_copy_audio(shell::Shell& shell, std::string_view suggested,
                                                             const std::filesystem::path& recording);

// The command bodies, after the gate check; they wait for the blocking step.
base::Result<std::optional<std::string>> save_text_file(shell::Shell& shell, std::string suggested,
                                                        std::string contents);
base::Result<std::optional<std::string>> save_audio_file(shell::Shell& shell, state::AppState& s, int64_t session_id,
                                                         std::string suggested);

}  // namespace nelvo::commands::files
