#include "stt/whisper_files.hpp"

#include <algorithm>
#include <cstdlib>
#include <string>

#include "base/text.hpp"
#include "llm/agents/lookup.hpp"

namespace nelvo::stt::whisper {
namespace fs = std::filesystem;

bool is_file(const fs::path& path) {
  std::error_code ec;
  auto st = fs::status(path, ec);
  return !ec && fs::exists(st) && !fs::is_directory(st);
}

const char* source_name(WhisperCliSource source) {
  switch (source) {
    case WhisperCliSource::Bundled: return "Bundled";
    case WhisperCliSource::Path: return "Path";
    case WhisperCliSource::Homebrew: return "Homebrew";
    case WhisperCliSource::User: return "User";
  }
  return "Path";
}

std::optional<WhisperCli> find_whisper_cli(const std::optional<fs::path>& side_path, const fs::path& whisper_home) {
  if (side_path && is_file(*side_path)) return WhisperCli{*side_path, WhisperCliSource::Bundled};
  // The program's own PATH, read on every call: nothing is cached.
  const char* env_path = std::getenv("PATH");
  std::optional<std::string> path = env_path ? std::optional<std::string>(env_path) : std::nullopt;
  if (auto found = llm::agents::resolve_program("", "whisper-cli", path))
    return WhisperCli{*found, WhisperCliSource::Path};
  fs::path own = whisper_home / "bin" / "whisper-cli";
  if (is_file(own)) return WhisperCli{own, WhisperCliSource::User};
  return std::nullopt;
}

std::vector<std::string> installed_models(const fs::path& models_root) {
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(models_root, ec);
  if (ec) return names;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code entry_ec;
    auto st = it->status(entry_ec);
    if (entry_ec || !fs::exists(st) || fs::is_directory(st)) continue;
    std::string name = it->path().filename().string();
    if (!base::text::is_valid_utf8(name) || !name.starts_with("ggml-")) continue;
    auto dot = name.rfind('.');
    if (dot == std::string::npos || name.substr(dot + 1) != "bin") continue;
    names.push_back(std::move(name));
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace nelvo::stt::whisper
