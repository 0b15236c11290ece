#pragma once
// Audio chunks, the capture-source interface and the conversion of captured
// float audio to 16 kHz mono signed 16-bit PCM.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "base/runtime.hpp"

namespace nelvo::audio {

// One block of audio as it leaves a source: always 16 kHz mono from a source.
struct AudioChunk {
  std::vector<int16_t> samples;
  uint32_t sample_rate = 16000;
  uint16_t channels = 1;
};

// The microphone's raw block on its way to the converter thread.
struct CaptureChunk {
  std::vector<float> samples;  // interleaved, nominally -1.0 to 1.0
  uint32_t sample_rate = 0;
  uint16_t channels = 0;
};

// Consumers create the queue (unbounded) and hand its sending end to start.
using ChunkSender = base::Sender<AudioChunk>;
using ChunkReceiver = base::Receiver<AudioChunk>;

class AudioSource {
 public:
  // Destroying a source stops it first.
  virtual ~AudioSource() = default;
  // Stops any running capture of this object first.
  virtual base::Result<void> start(ChunkSender chunks) = 0;
  // Returns when the source's threads have finished; harmless when idle.
  virtual void stop() = 0;
  virtual bool is_running() const = 0;
  // The oldest queued failure message; never blocks.
  virtual std::optional<std::string> take_error() = 0;
};

// Down-mix to mono, resample to 16 kHz by linear interpolation within this
// chunk alone (nothing is carried between calls) and quantise to 16 bits.
AudioChunk to_16k_mono(std::span<const float> samples, uint32_t sample_rate, uint16_t channels);

// Body of the microphone's converter thread: converts every capture chunk until
// the capture queue is closed and drained, or the consumer has gone.
void run_converter(base::Receiver<CaptureChunk> captured, ChunkSender chunks);

}  // namespace nelvo::audio
