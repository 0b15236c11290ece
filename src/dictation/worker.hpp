#pragma once
// The dictation worker thread: feeds microphone chunks to the speech provider
// until the run's stop flag is set, the microphone fails or its queue closes.
#include <atomic>
#include <cstdint>
#include <memory>

#include "audio/mod.hpp"
#include "base/result.hpp"
#include "base/thread.hpp"
#include "stt/mod.hpp"

namespace nelvo::dictation::worker {

inline constexpr auto kReceiveWait = std::chrono::milliseconds(100);

struct WorkerState {
  std::unique_ptr<audio::AudioSource> microphone;
  audio::ChunkReceiver chunks;
  std::shared_ptr<std::atomic<bool>> stop;
  stt::ErrorCallback on_error;
  std::unique_ptr<stt::SttProvider> provider;
  uint64_t refused = 0;
};

// The loop; at its end it stops the provider, then the microphone.
void run(WorkerState& state);
void thread_entry(WorkerState state);

}  // namespace nelvo::dictation::worker

namespace nelvo::dictation {

// Starts the unnamed 2 MiB worker thread over these parts.
base::Result<base::Thread> spawn_worker(std::unique_ptr<audio::AudioSource> microphone, audio::ChunkReceiver chunks,
                                        std::unique_ptr<stt::SttProvider> provider,
                                        std::shared_ptr<std::atomic<bool>> stop, stt::ErrorCallback on_error);

}  // namespace nelvo::dictation
