#pragma once
// Voice readiness: brings the listen and dictation statuses in line with the
// voice setup whenever it may have changed. Only a status in "error" for a
// setup problem (needs_setup) is re-examined: a complete setup returns it to
// idle, a different problem replaces its message. With Sherpa chosen and its
// speech model installed, a missing punctuation model starts downloading.
#include <functional>
#include <memory>

#include "dictation/mod.hpp"
#include "listen/start.hpp"
#include "listen/status.hpp"
#include "sys/mic_consent.hpp"

namespace nelvo::sherpa_models::manager {
struct SherpaModels;
}

namespace nelvo::listen {

inline constexpr const char* kDictationNeedsMic = "Microphone permission is required to dictate";

struct ReadinessInputs {
  config::Config config;
  keystore::Keystore keystore;
  SpeechSetup setup;
  sherpa_models::manager::SherpaModels* sherpa = nullptr;  // none: no automatic downloads
  sys::MicConsent* mic = nullptr;
  std::shared_ptr<SharedStatus> listen_status;
  std::shared_ptr<dictation::SharedStatus> dictation_status;
  // Called after the status lock is released, only when the status changed.
  std::function<void(const ListenStatus&)> publish_listen;
  std::function<void(const dictation::DictationStatus&)> publish_dictation;
};

void refresh_voice_status(const ReadinessInputs& in);

}  // namespace nelvo::listen
