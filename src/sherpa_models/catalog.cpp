#include "sherpa_models/catalog.hpp"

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
  // The digests stay empty until they are confirmed against the publishers'
  // own listings: until then these files fail verification and install nothing.
  static const std::vector<SherpaModel> catalog = {
      {"sense-voice",
       "SenseVoice",
       "Transcribes Chinese, English, Japanese, Korean, and Cantonese.",
       {{"model.int8.onnx", model_host(kSenseVoice, "model.int8.onnx"), "", 237115547},
        {"tokens.txt", model_host(kSenseVoice, "tokens.txt"), "", 315894},
        {"silero_vad.onnx", release_asset("/k2-fsa/sherpa-onnx/releases/download/asr-models/silero_vad.onnx"), "",
         643854}},
       0,
       SherpaModelKind::Stt},
      {"speaker-id",
       "Speaker ID",
       "Recognizes different voices so each speaker gets a label.",
       {{std::string(kSpeaker),
         release_asset("/k2-fsa/sherpa-onnx/releases/download/speaker-recongition-models/" + std::string(kSpeaker)), "",
         28281164}},
       1,
       SherpaModelKind::SpeakerEmbedding},
      {"punct-en",
       "Punctuation (English)",
       "Restores English punctuation and capitalization.",
       {{"model.int8.onnx", model_host(kPunctEn, "model.int8.onnx"), "", 7490500},
        {"bpe.vocab", model_host(kPunctEn, "bpe.vocab"), "", 149430}},
       2,
       SherpaModelKind::Punctuation},
      {"punct-zh",
       "Punctuation (中文)",
       "Restores Chinese punctuation in Chinese and mixed text.",
       {{"model.int8.onnx", model_host(kPunctZh, "model.int8.onnx"), "", 75519198}},
       3,
       SherpaModelKind::Punctuation},
  };
  return catalog;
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
