#pragma once
// Where a Whisper home keeps what whisper-cli runs with: "bin/whisper-cli"
// and the "ggml-*.bin" models in "models/". The program's voice-model store
// and the account service's voice folder are laid out the same way.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace nelvo::stt::whisper {

// A path that exists and is not a folder, links followed.
bool is_file(const std::filesystem::path& path);

enum class WhisperCliSource { Bundled, Path, Homebrew, User };
const char* source_name(WhisperCliSource source);

struct WhisperCli {
  std::filesystem::path path;
  WhisperCliSource source = WhisperCliSource::Path;
};
// The first of: the side path next to the executable (Bundled), "whisper-cli"
// in an absolute PATH entry (Path; empty and relative entries are skipped, as
// they would name the current folder), <whisper home>/bin/whisper-cli (User).
std::optional<WhisperCli> find_whisper_cli(const std::optional<std::filesystem::path>& side_path,
                                           const std::filesystem::path& whisper_home);

// File names in the models root that are readable files, valid UTF-8, start
// with "ggml-" and end in ".bin" (case-sensitive), sorted; a missing root gives none.
std::vector<std::string> installed_models(const std::filesystem::path& models_root);

}  // namespace nelvo::stt::whisper
