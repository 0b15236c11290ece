#pragma once
// Builds the configured speech-recognition provider and tells what still has
// to be set up before listening or dictating.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "stt/deepgram.hpp"
#include "stt/mod.hpp"
#include "stt/volcengine.hpp"
#include "stt/whisper.hpp"

namespace nelvo::stt {

// Where the speech services are reached. The program uses the defaults; tests
// point them at loopback servers (never a user setting).
struct Endpoints {
  std::string deepgram = "wss://api.deepgram.com/v1/listen";
  std::string volcengine = "wss://openspeech.bytedance.com/api/v3/sauc/bigmodel_async";
  std::string volcengine_flash = "https://openspeech.bytedance.com/api/v3/auc/bigmodel/recognize/flash";
  // An extra trust root for wss tests with their own CA.
  std::optional<std::string> ca_file;
};

// What the speech code asks the voice-model stores. Each member stands for one
// function of those stores, named in its comment; an empty member answers
// "not found".
struct ModelLookups {
  // voice_models::find_whisper_cli(side_path): the program's path, or nothing.
  std::function<std::optional<std::filesystem::path>(const std::optional<std::filesystem::path>& side_path)>
      find_whisper_cli;
  // voice_models::resolve_model_file(model): the catalogue file name, or the
  // error "invalid whisper model name: " followed by the model.
  std::function<base::Result<std::string>(const std::string& model)> resolve_model_file;
  // voice_models::installed_models(): the file names listed in the models root.
  std::function<std::vector<std::string>()> installed_models;
  // The Whisper models root: voice_models::whisper_dir() / "models".
  std::function<std::filesystem::path()> whisper_models_root;
  // sherpa_models::catalog::find_stt_model(model) finds an entry.
  std::function<bool(const std::string& model)> sherpa_stt_model_exists;
  // sherpa_models::manager::is_installed(root, *find_stt_model(model)).
  std::function<bool(const std::filesystem::path& root, const std::string& model)> sherpa_stt_model_installed;
  // sherpa_models::catalog::speaker_model_path(sherpa_models::catalog::models_dir()).
  std::function<std::optional<std::filesystem::path>()> speaker_model_path;
};

// Everything the factory needs beside the configured values.
struct ProviderContext {
  Endpoints endpoints;
  // The signed-in session's base URL, read by the caller: "volcengine" then
  // streams to that service with the account's token. Empty: the Volcengine
  // endpoint with its key.
  std::string hosted_base;
  ModelLookups models;
  std::filesystem::path account_dir;  // whisper's pieces go to its "tmp"
  deepgram::Timing deepgram_timing;
  volcengine::Timing volcengine_timing;
  std::chrono::milliseconds whisper_poll{20};
};

// First "https://" becomes "wss://", then first "http://" becomes "ws://",
// then "/v1/speech/stream" is appended (a trailing "/" stays).
std::string hosted_stream_url(const std::string& base_url);

base::Result<std::unique_ptr<SttProvider>> create_provider(const std::string& name, const std::optional<std::string>& key,
                                                           std::string model, uint8_t source,
                                                           const std::optional<std::filesystem::path>& whisper_side_path,
                                                           bool speaker_labelling, const ProviderContext& context);

// The needs-setup message for the provider, or nothing when it is ready.
std::optional<std::string> provider_setup_error(const std::string& name, const std::optional<std::string>& key,
                                                const std::string& model,
                                                const std::optional<std::filesystem::path>& whisper_side_path,
                                                const std::filesystem::path& sherpa_models_dir,
                                                const ModelLookups& models);

}  // namespace nelvo::stt
