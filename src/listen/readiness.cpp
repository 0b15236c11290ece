#include "listen/readiness.hpp"

#include "sherpa_models/manager.hpp"

namespace nelvo::listen {
namespace {

bool setup_error(const std::optional<StatusError>& error, const std::string& state) {
  return state == "error" && error && error->needs_setup;
}

// Stage 2: the listen status.
std::optional<ListenStatus> recheck_listen(const ReadinessInputs& in, const std::optional<std::string>& key) {
  std::lock_guard lock(in.listen_status->m);
  ListenStatus& s = in.listen_status->value;
  if (!setup_error(s.error, s.state)) return std::nullopt;
  auto message = listen_setup_error(in.config, key, in.setup);
  if (!message) {
    s = ListenStatus{};
  } else if (*message == s.error->message) {
    return std::nullopt;
  } else {
    s.provider = in.config.models.stt_provider;
    s.error = StatusError{*message, true};
  }
  return s;
}

// Stage 4: the dictation status.
std::optional<dictation::DictationStatus> recheck_dictation(const ReadinessInputs& in,
                                                             const std::optional<std::string>& key,
                                                             bool mic_granted) {
  std::lock_guard lock(in.dictation_status->m);
  dictation::DictationStatus& s = in.dictation_status->value;
  if (!setup_error(s.error, s.state)) return std::nullopt;
  std::optional<std::string> message;
  if (!mic_granted) {
    message = kDictationNeedsMic;
  } else {
    message = in.setup.check(in.config.models.stt_provider, key, in.config.models.stt_model);
  }
  if (!message) {
    s = dictation::DictationStatus{};
  } else if (*message == s.error->message) {
    return std::nullopt;
  } else {
    s.provider = in.config.models.stt_provider;
    s.error = StatusError{*message, true};
  }
  return s;
}

}  // namespace

void refresh_voice_status(const ReadinessInputs& in) {
  const auto& models = in.config.models;
  if (in.sherpa) sherpa_models::manager::start_missing_punctuation(*in.sherpa, models.stt_provider, models.stt_model);

  const std::optional<std::string> key = speech_key(in.keystore, models.stt_provider);
  if (in.listen_status) {
    if (auto changed = recheck_listen(in, key); changed && in.publish_listen) in.publish_listen(*changed);
  }

  if (!in.dictation_status) return;
  // The microphone query opens the default source: only made when a dictation setup error waits for it.
  auto before = dictation::status_snapshot(*in.dictation_status);
  if (!setup_error(before.error, before.state)) return;
  bool granted = in.mic && in.mic->status() == sys::MicAccess::Authorized;
  if (auto changed = recheck_dictation(in, key, granted); changed && in.publish_dictation) {
    in.publish_dictation(*changed);
  }
}

}  // namespace nelvo::listen
