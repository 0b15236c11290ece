#include "listen/accurate.hpp"

#include "base/crypto.hpp"
#include "base/log.hpp"
#include "listen/mod.hpp"
#include "listen/summary.hpp"

namespace nelvo::listen::accurate {
namespace {

constexpr const char* kTarget = "nelvo_lib::listen::accurate";
constexpr auto kReceiveWait = std::chrono::milliseconds(100);

SourceRecording fresh_recording() {
  SourceRecording r;
  r.id = base::crypto::uuid_v4();
  return r;
}

}  // namespace

Recordings new_source_recordings() {
  SourceRecording mic = fresh_recording();
  SourceRecording system = fresh_recording();
  return {std::move(mic), std::move(system)};
}

void reset_state(AccurateState& state) {
  if (auto running = std::exchange(state.running, std::nullopt)) running->cancel->store(true);
  state.recordings = new_source_recordings();
  state.retry.reset();
}

std::shared_ptr<SharedAccurate> new_state() {
  auto shared = std::make_shared<SharedAccurate>();
  shared->state.recordings = new_source_recordings();
  return shared;
}

void record_source(audio::ChunkReceiver chunks, std::shared_ptr<ListenRuntime> runtime,
                   std::unique_ptr<audio::AudioSource> source, std::shared_ptr<std::atomic<bool>> paused,
                   uint8_t source_index) {
  while (!runtime->stop->load()) {
    if (source->take_error()) {
      end_on_runtime_error(*runtime, "手动准确音频采集已停止，请重新开启语音。");
      break;
    }
    auto chunk = chunks.recv_for(kReceiveWait);
    if (!chunk) {
      if (chunks.is_closed()) break;
      continue;
    }
    if (paused->load()) continue;
    {
      std::lock_guard lock(runtime->recorder->m);
      if (runtime->recorder->recorder) {
        if (auto r = audio::recorder::write_track(*runtime->recorder->recorder, source_index, chunk->samples); !r) {
          LOG_WARN(kTarget, "listen accurate recorder write failed: {}", r.error());
        }
      }
    }
    // Buffering the chunk into the source's recording for recognition on
    // request comes with the manual answer commands.
  }
  source->stop();
}

}  // namespace nelvo::listen::accurate
