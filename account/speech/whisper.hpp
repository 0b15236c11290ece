#pragma once
// Whisper on this machine as the service's recogniser: whisper-cli and a
// model from the service's own voice folder (<data>/whisper, laid out as the
// program's voice-model store: bin/ and models/), or whisper-cli on PATH.
// Audio goes through the program's whisper-cli client in pieces of 3 s, its
// temporary files in the folder's tmp/; Chinese is recognised offline too.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "account/settings.hpp"
#include "account/speech/recognizer.hpp"
#include "base/result.hpp"

namespace nelvo::account::speech {

// What the voice folder offers.
struct WhisperFolder {
  std::optional<std::filesystem::path> cli;
  std::vector<std::string> models;  // file names in models/
};
WhisperFolder look_in_whisper_folder(const std::filesystem::path& whisper_dir);

// A clear error when whisper-cli or the model is missing.
base::Result<std::shared_ptr<Recognizer>> make_whisper(const SpeechSettings& settings);

}  // namespace nelvo::account::speech
