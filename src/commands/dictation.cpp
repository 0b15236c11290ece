#include "commands/dictation.hpp"

#include "audio/mic.hpp"
#include "base/log.hpp"
#include "base/runtime.hpp"
#include "commands/listen.hpp"
#include "commands/permissions.hpp"
#include "dictation/mod.hpp"
#include "dictation/worker.hpp"
#include "listen/start.hpp"
#include "listen/status.hpp"

namespace nelvo::commands::dictation {
namespace dt = nelvo::dictation;
namespace lt = nelvo::listen;

namespace {

constexpr const char* kTarget = "nelvo_lib::dictation";
constexpr const char* kMicFailed = "Microphone could not be started";
constexpr const char* kSttFailed = "Speech-to-text could not be started";

bool main_gate(state::AppState& s) { return s.read_gate() == state::Gate::Main; }

shell::Json status_json(const dt::DictationStatus& status) { return shell::Json(dt::to_json(status)); }

dt::DictationStatus publish_status(shell::Shell& shell, state::AppState& s) {
  dt::DictationStatus copy = dt::status_snapshot(*s.dictation->status);
  dt::emit_state(shell, copy);
  return copy;
}

}  // namespace

base::Result<shell::Json> dictation_start(shell::Shell& shell, std::shared_ptr<state::AppState> shared) {
  state::AppState& s = *shared;
  std::lock_guard voice(s.voice_lock);
  if (!main_gate(s)) return base::err(kUnavailable);
  const std::string listening = lt::status_snapshot(*s.listen->status).state;
  if (listening == "listening" || listening == "paused") return base::err("Stop listening before dictating");

  auto probe = base::spawn_blocking([&mic = s.services.mic] { return permissions::probe_microphone_access(mic); })
                   .join();
  const bool mic_allowed = probe && *probe;
  const config::Config config = s.read_config([](const config::Config& c) { return config::clone_config(c); });
  keystore::Keystore keys;
  {
    std::lock_guard lock(s.keystore.mutex);
    keys = s.keystore.store;
  }
  dt::DictationSlot& slot = *s.dictation;
  dt::event_sink sink = dt::make_event_sink(shell, slot.status);

  (void)dt::stop(slot);
  const uint64_t generation = slot.generation->load();
  const std::string provider_id = config.models.stt_provider;
  const std::string model = config.models.stt_model;
  auto fail = [&](std::string_view message, bool needs_setup) {
    return base::err(dt::fail_start(slot, generation, provider_id, message, needs_setup, sink));
  };

  if (!mic_allowed) return fail("Microphone permission is required to dictate", true);
  const std::optional<std::string> key = lt::speech_key(keys, provider_id);
  const lt::SpeechSetup setup = commands::listen::speech_setup(s);
  if (auto missing = setup.check(provider_id, key, model)) return fail(*missing, true);

  const lt::Backend backend = commands::listen::backend(s, false);
  auto provider = backend.create_provider(provider_id, key, model, 0, setup.whisper_cli);
  if (!provider) {
    LOG_WARN(kTarget, "dictation STT provider init failed: {}", provider.error());
    return fail(provider.error(), true);
  }

  auto [chunks_tx, chunks_rx] = base::channel<audio::AudioChunk>();
  std::unique_ptr<audio::AudioSource> microphone = backend.microphone();
  if (auto started = microphone->start(std::move(chunks_tx)); !started) {
    LOG_WARN(kTarget, "dictation microphone start failed: {}", started.error());
    return fail(kMicFailed, false);
  }

  auto text = std::make_shared<dt::DictationText>();
  auto stop_flag = std::make_shared<std::atomic<bool>>(false);
  auto on_error = dt::make_error_callback(slot.status, stop_flag, slot.generation, generation, sink);
  if (auto started = (*provider)->start(dt::segment_callback(text, sink), on_error); !started) {
    microphone->stop();
    LOG_WARN(kTarget, "dictation STT start failed: {}", started.error());
    return fail(kSttFailed, false);
  }

  auto worker = dt::spawn_worker(std::move(microphone), std::move(chunks_rx), std::move(*provider), stop_flag,
                                 dt::make_error_callback(slot.status, stop_flag, slot.generation, generation, sink));
  if (!worker) {
    // The worker's parts were released with it: the provider stopped, then the microphone.
    LOG_WARN(kTarget, "dictation worker could not start: {}", worker.error());
    return fail(kSttFailed, false);
  }
  if (auto committed = dt::commit_start(slot, generation, provider_id,
                                        dt::DictationSession{stop_flag, std::move(*worker), std::move(text)});
      !committed) {
    return base::err(committed.error());
  }

  if (!main_gate(s)) {
    (void)dt::stop(slot);
    publish_status(shell, s);
    return base::err(kUnavailable);
  }
  return status_json(publish_status(shell, s));
}

base::Result<shell::Json> dictation_stop(shell::Shell& shell, state::AppState& s) {
  auto stopped = base::spawn_blocking([slot = s.dictation] { return dt::stop(*slot); }).join();
  if (!stopped) return base::err("Could not stop dictation");
  publish_status(shell, s);
  return shell::Json(dt::to_json(*stopped));
}

shell::Json dictation_status(shell::Shell& shell, state::AppState& s) {
  commands::listen::refresh_voice_status(shell, s);
  return status_json(dt::status_snapshot(*s.dictation->status));
}

}  // namespace nelvo::commands::dictation
