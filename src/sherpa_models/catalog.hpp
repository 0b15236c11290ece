#pragma once
// The fixed catalogue of local sherpa-onnx models: one speech-recognition
// model, one speaker-embedding model and two punctuation models, with their
// folder below the account and the lookups other modules use.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nelvo::sherpa_models::catalog {

enum class SherpaModelKind : uint8_t { Stt = 0, SpeakerEmbedding = 1, Punctuation = 2 };
// "stt", "speaker-embedding", "punctuation".
const char* kind_name(SherpaModelKind kind);

struct SherpaModelFile {
  std::string name;  // inside the model's folder
  std::string url;
  // 64 lowercase hexadecimal digits. A model whose file lacks such a value
  // is never fetched, so nothing unchecked is installed.
  std::string sha256;
  uint64_t size = 0;
};

struct SherpaModel {
  std::string id;  // also the name of its folder
  std::string label;
  std::string description;
  std::vector<SherpaModelFile> files;  // in download order
  uint8_t index = 0;
  SherpaModelKind kind = SherpaModelKind::Stt;

  uint64_t bytes() const;  // the sum of the file sizes
};

// sense-voice, speaker-id, punct-en, punct-zh.
const std::vector<SherpaModel>& sherpa_catalog();
// 64 lowercase hexadecimal digits: a digest a download can be checked against.
bool is_known_digest(std::string_view sha256);

// <account>/models/sherpa/models (not created).
std::filesystem::path models_dir(const std::filesystem::path& account_dir);

// Trimmed, A-Z lowered, spaces, '-' and '_' dropped: "Sense_Voice" -> "sensevoice".
std::string normalize_id(std::string_view id);
bool ids_equal(std::string_view a, std::string_view b);

// The first entry whose id matches, of any kind.
const SherpaModel* find_model(std::string_view id);
// The matching entry when it recognises speech (only sense-voice).
const SherpaModel* find_stt_model(std::string_view id);
// <root>/speaker-id/<its model file> when that is a file.
std::optional<std::filesystem::path> speaker_model_path(const std::filesystem::path& root);

}  // namespace nelvo::sherpa_models::catalog
