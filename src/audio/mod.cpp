#include "audio/mod.hpp"

#include <cmath>

namespace nelvo::audio {
namespace {

int16_t quantise(float x) {
  if (std::isnan(x)) return 0;
  x = std::fmax(-1.0f, std::fmin(1.0f, x));
  float scaled = x < 0.0f ? x * 32768.0f : x * 32767.0f;
  float r = std::round(scaled);  // halves away from zero
  if (r > 32767.0f) r = 32767.0f;
  if (r < -32768.0f) r = -32768.0f;
  return static_cast<int16_t>(r);
}

}  // namespace

AudioChunk to_16k_mono(std::span<const float> samples, uint32_t sample_rate, uint16_t channels) {
  AudioChunk out;
  if (samples.empty()) return out;
  const size_t c = channels == 0 ? 1 : channels;
  const size_t frames = (samples.size() + c - 1) / c;
  std::vector<float> mono;
  mono.reserve(frames);
  for (size_t f = 0; f < frames; ++f) {
    size_t begin = f * c;
    size_t end = std::min(begin + c, samples.size());
    float sum = 0.0f;
    for (size_t i = begin; i < end; ++i) sum += samples[i];
    mono.push_back(sum / static_cast<float>(end - begin));
  }

  std::vector<float> resampled;
  if (sample_rate == 16000 || sample_rate == 0) {
    resampled = std::move(mono);
  } else {
    const uint64_t n = (static_cast<uint64_t>(frames) * 16000 + sample_rate / 2) / sample_rate;
    resampled.reserve(n);
    for (uint64_t j = 0; j < n; ++j) {
      double pos = static_cast<double>(j) * static_cast<double>(sample_rate) / 16000.0;
      auto i = std::min(static_cast<size_t>(std::floor(pos)), frames - 1);
      auto frac = static_cast<float>(pos - static_cast<double>(i));
      size_t next = std::min(i + 1, frames - 1);
      resampled.push_back(frac * mono[next] + (1.0f - frac) * mono[i]);
    }
  }

  out.samples.reserve(resampled.size());
  for (float x : resampled) out.samples.push_back(quantise(x));
  return out;
}

void run_converter(base::Receiver<CaptureChunk> captured, ChunkSender chunks) {
  while (auto chunk = captured.recv()) {
    AudioChunk converted = to_16k_mono(chunk->samples, chunk->sample_rate, chunk->channels);
    chunk.reset();
    if (!chunks.send(std::move(converted))) return;
  }
}

}  // namespace nelvo::audio
