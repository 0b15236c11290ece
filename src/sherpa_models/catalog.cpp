#include "sherpa_models/catalog.hpp"

#include <algorithm>

#include "base/text.hpp"
#include "voice_models.hpp"

namespace nelvo::sherpa_models::catalog {
namespace fs = std::filesystem;

namespace {

std::string model_host(std::string_view repository, std::string_view file) {
  return "https://huggingface.co/csukuangfj/" + std::string(repository) + "/resolve/main/" + std::string(file);
}

std::string release_asset(std::string_view path) { return "https://github.com" + std::string(path); }

}  // namespace

const char* kind_name(SherpaModelKind kind) {
  switch (kind) {
    case SherpaModelKind::Stt: return "stt";
    case SherpaModelKind::SpeakerEmbedding: return "speaker-embedding";
    case SherpaModelKind::Punctuation: return "punctuation";
  }
  return "stt";
}

uint64_t SherpaModel::bytes() const {
  uint64_t sum = 0;
  for (const auto& f : files) sum += f.size;
  return sum;
}

const std::vector<SherpaModel>& sherpa_catalog() {
  constexpr std::string_view kSenseVoice = "sherpa-onnx-sense-voice-zh-en-ja-ko-yue-int8-2025-09-09";
  constexpr std::string_view kPunctEn = "sherpa-onnx-online-punct-en-2024-08-06";
  constexpr std::string_view kPunctZh = "sherpa-onnx-punct-ct-transformer-zh-en-vocab272727-2024-04-12-int8";
  constexpr std::string_view kSpeaker = "3dspeaker_speech_campplus_sv_zh_en_16k-common_advanced.onnx";
  static const std::vector<SherpaModel> catalog = {
      {"sense-voice",
       "SenseVoice",
       "Transcribes Chinese, English, Japanese, Korean, and Cantonese.",
       {{"model.int8.onnx", model_host(kSenseVoice, "model.int8.onnx"),
         "12ca1a2ae7ecf3e0019ef2822307ee0b5cadc9196569e379b4c4026f8205276d", 237115547},
        {"tokens.txt", model_host(kSenseVoice, "tokens.txt"),
         "f449eb28dc567533d7fa59be34e2abca8784f771850c78a47fb731a31429a1dc", 315894},
        {"silero_vad.onnx", release_asset("/k2-fsa/sherpa-onnx/releases/download/asr-models/silero_vad.onnx"),
         "9e2449e1087496d8d4caba907f23e0bd3f78d91fa552479bb9c23ac09cbb1fd6", 643854}},
       0,
       SherpaModelKind::Stt},
      {"speaker-id",
       "Speaker ID",
       "Recognizes different voices so each speaker gets a label.",
       {{std::string(kSpeaker),
         release_asset("/k2-fsa/sherpa-onnx/releases/download/speaker-recongition-models/" + std::string(kSpeaker)),
         "aa3cfc16963a10586a9393f5035d6d6b57e98d358b347f80c2a30bf4f00ceba2", 28281164}},
       1,
       SherpaModelKind::SpeakerEmbedding},
      {"punct-en",
       "Punctuation (English)",
       "Restores English punctuation and capitalization.",
       {{"model.int8.onnx", model_host(kPunctEn, "model.int8.onnx"),
         "9d611f445fe4a46186080fe161be6059d87d72eb88d3a8cb00c1a06e83a6067e", 7490500},
        {"bpe.vocab", model_host(kPunctEn, "bpe.vocab"),
         "e118b7ad88c54db562517df49e1cffd4836d166c34fb190fd311d7f34eb238f5", 149430}},
       2,
       SherpaModelKind::Punctuation},
      {"punct-zh",
       "Punctuation (中文)",
       "Restores Chinese punctuation in Chinese and mixed text.",
       {{"model.int8.onnx", model_host(kPunctZh, "model.int8.onnx"),
         "65a3fb9f5ad7bfb96bf69e0dc4481df97f6ee60513c1d94ce981ba6effd524b1", 75519198}},
       3,
       SherpaModelKind::Punctuation},
  };
  return catalog;
}

bool is_known_digest(std::string_view sha256) {
  return sha256.size() == 64 &&
         std::all_of(sha256.begin(), sha256.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

fs::path models_dir(const fs::path& account_dir) { return account_dir / "models" / "sherpa" / "models"; }

std::string normalize_id(std::string_view id) {
  std::string out;
  for (char c : base::text::trim(id)) {
    if (c == ' ' || c == '-' || c == '_') continue;
    out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return out;
}

bool ids_equal(std::string_view a, std::string_view b) { return normalize_id(a) == normalize_id(b); }

const SherpaModel* find_model(std::string_view id) {
  for (const auto& m : sherpa_catalog())
    if (ids_equal(m.id, id)) return &m;
  return nullptr;
}

const SherpaModel* find_stt_model(std::string_view id) {
  const auto* m = find_model(id);
  return m && m->kind == SherpaModelKind::Stt ? m : nullptr;
}

std::optional<fs::path> speaker_model_path(const fs::path& root) {
  const auto& entry = sherpa_catalog()[1];
  fs::path path = root / entry.id / entry.files.front().name;
  if (!voice_models::is_file(path)) return std::nullopt;
  return path;
}

}  // namespace nelvo::sherpa_models::catalog
