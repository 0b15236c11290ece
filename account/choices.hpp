#pragma once
// What the user chose in the program's 模型与语音 section, kept by the service
// in "choices.toml" beside the operator's service.toml, which it never
// writes. Keys are not here: each lives in keys.toml under a name of the
// section's own ("chosen-<id>"), so none of the operator's key lines changes.
#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace nelvo::account {

inline constexpr const char* kChoicesFile = "choices.toml";
inline constexpr const char* kDefaultOllama = "http://127.0.0.1:11434";

struct ChosenUpstream {
  std::string id;    // "openai", "compatible-2", ...: unique in the file
  std::string kind;  // openai, anthropic, gemini, openrouter or compatible
  std::string base_url;
  std::vector<std::string> models;
  bool operator==(const ChosenUpstream&) const = default;
};

struct ChosenSpeech {
  std::string recognizer;  // pocketsphinx, whisper, deepgram, volcengine or none
  std::string language;    // Deepgram's
  std::string whisper_model;
  bool operator==(const ChosenSpeech&) const = default;
};

struct Choices {
  std::string ollama_url;  // empty: the default address
  std::vector<ChosenUpstream> upstreams;
  // Models the user marked as reading screenshots.
  std::vector<std::string> vision_models;
  std::optional<ChosenSpeech> speech;
  bool operator==(const Choices&) const = default;
};

// The keys.toml name of an upstream's key, and of a recogniser's.
std::string chosen_key_name(std::string_view id);
// Whether a keys.toml name is one of the section's.
bool is_chosen_key_name(std::string_view name);

// A missing file is no choice; a broken one names its line.
base::Result<Choices> read_choices(const std::filesystem::path& file, uid_t owner = ::geteuid());
// The file's text: a comment naming its owner, then the choices.
std::string choices_text(const Choices& choices);
// Replaced atomically.
base::Result<void> write_choices(const std::filesystem::path& file, const Choices& choices);

}  // namespace nelvo::account
