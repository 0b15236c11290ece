#include "commands/voice_models.hpp"

#include <unistd.h>

#include <cerrno>

#include "sherpa_models/catalog.hpp"
#include "sherpa_models/manager.hpp"

namespace nelvo::commands::voice_models {
namespace fs = std::filesystem;
namespace vm = nelvo::voice_models;
namespace sherpa = nelvo::sherpa_models;

namespace {

constexpr const char* kServerSpeechDownload = "此版本通过服务端提供语音识别，未启用本地模型下载";
constexpr const char* kServerSpeechEnrolment = "此版本通过服务端提供语音识别，未启用本地声纹注册";

template <class Store>
base::Result<Store*> ready(const std::shared_ptr<Store>& store) {
  if (!store) return base::err("voice models are not set up");
  return store.get();
}

std::unexpected<std::string> refused(vm::VoiceModelError error) {
  return std::unexpected(vm::error_message(std::move(error)));
}

vm::VoiceModelError unknown(std::string_view model) {
  return {vm::VoiceModelError::Kind::Unknown, std::string(model)};
}

struct SpeechChoice {
  std::string provider;
  std::string model;
};

// Read under the configuration's lock, which is released before any store lock.
SpeechChoice speech_choice(state::AppState& s) {
  return s.read_config([](const config::Config& c) { return SpeechChoice{c.models.stt_provider, c.models.stt_model}; });
}

fs::path voiceprint_path(state::AppState& s) { return s.account_dir / "voiceprint.bin"; }

// Stops a taken recording and waits for its thread.
void stop_recording(vm::VoiceEnrolment& recording) {
  recording.stop->store(true);
  if (recording.thread.joinable()) recording.thread.join();
}

}  // namespace

OrderedJson voice_models_catalog() {
  OrderedJson list = OrderedJson::array();
  for (const auto& m : vm::whisper_catalog()) {
    OrderedJson item = OrderedJson::object();
    item["id"] = m.id;
    item["filename"] = m.filename;
    item["label"] = m.label;
    item["description"] = m.description;
    item["bytes"] = m.bytes;
    list.push_back(std::move(item));
  }
  return list;
}

base::Result<OrderedJson> whisper_status(state::AppState& s) {
  auto store = ready(s.whisper_models);
  if (!store) return std::unexpected(store.error());
  return vm::serialize_whisper_status(vm::collect_whisper_status(**store, s.whisper_cli));
}

base::Result<void> whisper_download(state::AppState& s, std::string_view model) {
  auto store = ready(s.whisper_models);
  if (!store) return std::unexpected(store.error());
  const auto* record = vm::find_whisper_model(model);
  if (!record) return refused(unknown(model));
  auto started = vm::start_download(**store, static_cast<size_t>(record - vm::whisper_catalog().data()));
  if (!started) return refused(started.error());
  return {};
}

base::Result<void> whisper_cancel_download(state::AppState& s) {
  auto store = ready(s.whisper_models);
  if (!store) return std::unexpected(store.error());
  vm::cancel_download(**store);
  return {};
}

base::Result<OrderedJson> whisper_remove_model(state::AppState& s, std::string_view model) {
  auto store = ready(s.whisper_models);
  if (!store) return std::unexpected(store.error());
  const auto* record = vm::find_whisper_model(model);
  if (!record) return refused(unknown(model));
  const auto* catalog = vm::whisper_catalog().data();
  auto choice = speech_choice(s);
  std::optional<size_t> selected;
  if (choice.provider == "whisper") {
    if (const auto* chosen = vm::find_whisper_model(choice.model)) selected = static_cast<size_t>(chosen - catalog);
  }
  if (auto removed = vm::remove_model(**store, static_cast<size_t>(record - catalog), selected); !removed)
    return refused(removed.error());
  return whisper_status(s);
}

base::Result<OrderedJson> sherpa_status(state::AppState& s) {
  auto store = ready(s.sherpa_models);
  if (!store) return std::unexpected(store.error());
  return sherpa::manager::serialize_status(sherpa::manager::collect_status(**store));
}

base::Result<void> sherpa_download(std::string_view) { return base::err(kServerSpeechDownload); }

base::Result<OrderedJson> sherpa_remove_model(state::AppState& s, std::string_view model) {
  auto store = ready(s.sherpa_models);
  if (!store) return std::unexpected(store.error());
  const auto* entry = sherpa::catalog::find_model(model);
  if (!entry) return refused(unknown(model));
  auto choice = speech_choice(s);
  uint8_t selected = sherpa::manager::kNoModel;
  if (choice.provider == "sherpa") {
    if (const auto* chosen = sherpa::catalog::find_stt_model(choice.model)) selected = chosen->index;
  }
  if (auto removed = sherpa::manager::remove_model(**store, entry->index, selected); !removed)
    return refused(removed.error());
  return sherpa_status(s);
}

base::Result<void> sherpa_cancel_download(state::AppState& s) {
  auto store = ready(s.sherpa_models);
  if (!store) return std::unexpected(store.error());
  sherpa::manager::cancel_download(**store);
  return {};
}

OrderedJson voiceprint_status(state::AppState& s) {
  std::error_code ec;
  bool enrolled = fs::is_regular_file(fs::status(voiceprint_path(s), ec));
  bool recording = false;
  {
    std::lock_guard lock(s.enrolment.lock);
    recording = s.enrolment.recording.has_value();
  }
  OrderedJson j = OrderedJson::object();
  j["enrolled"] = enrolled;
  j["recording"] = recording;
  return j;
}

base::Result<void> voice_enroll_start() { return base::err(kServerSpeechEnrolment); }

std::string enrolment_failure(std::span<const int16_t> samples, const std::optional<std::string>& recorder_error,
                              bool speaker_model_present) {
  float seconds = static_cast<float>(samples.size()) / 16000.0f;
  if (seconds < 3.0f) return recorder_error.value_or("the recording was too short — speak for a few seconds");
  size_t loud = 0;
  for (int16_t sample : samples) {
    float value = static_cast<float>(sample) / 32768.0f;
    if (value > 0.02f || value < -0.02f) ++loud;
  }
  if (static_cast<float>(loud) / static_cast<float>(samples.size()) < 0.3f)
    return "no speech was detected — try again in a quieter spot";
  if (!speaker_model_present) return "download the speaker diarization model first";
  return "the voice sample could not be analyzed";
}

base::Result<void> voice_enroll_stop(state::AppState& s) {
  std::optional<vm::VoiceEnrolment> recording;
  {
    std::lock_guard lock(s.enrolment.lock);
    recording.swap(s.enrolment.recording);
  }
  if (!recording) return base::err("no recording is in progress");
  stop_recording(*recording);
  std::vector<int16_t> samples;
  {
    std::lock_guard lock(recording->samples->m);
    samples = recording->samples->values;
  }
  std::optional<std::string> recorder_error;
  {
    std::lock_guard lock(recording->error->m);
    recorder_error = recording->error->text;
  }
  bool speaker_model = sherpa::catalog::speaker_model_path(sherpa::catalog::models_dir(s.account_dir)).has_value();
  return base::err(enrolment_failure(samples, recorder_error, speaker_model));
}

void voice_enroll_cancel(state::AppState& s) {
  std::lock_guard lock(s.enrolment.lock);
  if (!s.enrolment.recording) return;
  stop_recording(*s.enrolment.recording);
  s.enrolment.recording.reset();
}

base::Result<void> voiceprint_remove(state::AppState& s) {
  // unlink: a folder of that name is not a voiceprint and is left alone.
  if (::unlink(voiceprint_path(s).c_str()) != 0 && errno != ENOENT) return base::err("the voiceprint could not be removed");
  return {};
}

}  // namespace nelvo::commands::voice_models
