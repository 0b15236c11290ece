#pragma once
// The blocking step of listen_start: stops what is left, checks the speech
// setup, chooses the session row (the previous runtime's while it is still
// valid, else a new one), records provider and recording file in the row,
// builds the runtime, starts both sources and publishes "listening".
#include <filesystem>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "listen/mod.hpp"
#include "listen/sources.hpp"
#include "stt/factory.hpp"

namespace nelvo::listen {

inline constexpr const char* kAccurateNeedsVolcengine = "手动准确需要选择火山引擎语音识别服务。";
inline constexpr const char* kAccurateModel = "volc.seedasr.sauc.duration";

// What the speech setup check needs beside the configured values.
struct SpeechSetup {
  std::optional<std::filesystem::path> whisper_cli;
  std::filesystem::path sherpa_root;
  stt::ModelLookups models;
  // stt::provider_setup_error for these values.
  std::optional<std::string> check(const std::string& provider, const std::optional<std::string>& key,
                                   const std::string& model) const;
};

// The key of "deepgram" and "volcengine" (the hosted token for the latter while
// signed in); other providers take none.
std::optional<std::string> speech_key(const keystore::Keystore& keystore, const std::string& provider);

// The listen setup message for this configuration, or nothing when ready.
std::optional<std::string> listen_setup_error(const config::Config& config, const std::optional<std::string>& key,
                                              const SpeechSetup& setup);

// The `stt` column of a listen session.
std::string stt_label(const config::Config& config);

struct StartInputs {
  ListenSlot& slot;
  storage::DatabaseHandle db;
  keystore::Keystore keystore;
  config::Config config;
  bool mic_allowed = false;
  shellenv::ShellEnvironment* path_cell = nullptr;
  EventSink events;
  SettingsSource settings_source;
  const Backend& backend;
  SpeechSetup setup;
  std::filesystem::path account_dir;  // recordings go to its "audios"
};

base::Result<void> start_session(StartInputs& in);

}  // namespace nelvo::listen
