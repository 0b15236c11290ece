#pragma once
// Manual accurate mode: no live recognition runs; each source keeps its own
// recording of what was heard since the last question, recognised on request.
// Here: the per-source recordings, the state a listen runtime keeps of them,
// its reset, and the accurate-mode source worker.
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "audio/mod.hpp"

namespace nelvo::listen {
struct ListenRuntime;
}

namespace nelvo::listen::accurate {

inline constexpr size_t kMaxSamples = 1'920'000;  // 120 s at 16 kHz

struct SourceRecording {
  std::optional<uint64_t> audio_start_ms;
  std::vector<int16_t> samples;
  std::string id;  // a random UUID v4, new for every fresh recording
  bool over_cap = false;
};

using Recordings = std::array<SourceRecording, 2>;  // microphone, system audio

struct RunningRecognition {
  std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
  uint64_t generation = 0;
};

struct AccurateState {
  Recordings recordings;
  std::optional<Recordings> retry;
  std::optional<RunningRecognition> running;
  uint64_t generation = 0;
};

struct SharedAccurate {
  std::mutex m;  // held alone
  AccurateState state;
};

// Two empty recordings with fresh ids, the microphone's drawn first.
Recordings new_source_recordings();
// Cancels a running recognition, replaces both recordings and drops the retry snapshot.
void reset_state(AccurateState& state);
std::shared_ptr<SharedAccurate> new_state();

// The body of an accurate-mode source worker: records each chunk into the
// session recording until the stop flag is set, the source fails or its channel closes.
void record_source(audio::ChunkReceiver chunks, std::shared_ptr<ListenRuntime> runtime,
                   std::unique_ptr<audio::AudioSource> source, std::shared_ptr<std::atomic<bool>> paused,
                   uint8_t source_index);

}  // namespace nelvo::listen::accurate
