#include "dictation/worker.hpp"

#include "base/log.hpp"

namespace nelvo::dictation::worker {

namespace {
constexpr const char* kTarget = "nelvo_lib::dictation::worker";
}

void run(WorkerState& s) {
  while (!s.stop->load()) {
    if (auto failure = s.microphone->take_error()) {
      LOG_ERROR(kTarget, "dictation microphone died mid-session: {}", *failure);
      s.on_error("The microphone stopped working");
      break;
    }
    if (auto chunk = s.chunks.recv_for(kReceiveWait)) {
      if (!s.provider->push_audio(std::move(*chunk))) {
        ++s.refused;
        if (s.refused % 100 == 0) LOG_WARN(kTarget, "dictation audio enqueue dropped {} chunks", s.refused);
      }
    } else if (s.chunks.is_closed()) {
      break;
    }
  }
  s.provider->stop();
  s.microphone->stop();
}

void thread_entry(WorkerState state) { run(state); }

}  // namespace nelvo::dictation::worker

namespace nelvo::dictation {

base::Result<base::Thread> spawn_worker(std::unique_ptr<audio::AudioSource> microphone, audio::ChunkReceiver chunks,
                                        std::unique_ptr<stt::SttProvider> provider,
                                        std::shared_ptr<std::atomic<bool>> stop, stt::ErrorCallback on_error) {
  worker::WorkerState state{std::move(microphone), std::move(chunks), std::move(stop), std::move(on_error),
                            std::move(provider), 0};
  return base::Thread::spawn([state = std::move(state)]() mutable { worker::thread_entry(std::move(state)); });
}

}  // namespace nelvo::dictation
