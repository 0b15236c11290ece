#include "audio/mod.hpp"

#include <algorithm>
#include <cmath>

namespace nelvo::audio {
namespace {

constexpr uint32_t kOutRate = 16000;
// Positions kept per thread for chunks up to this many outputs (2 s).
constexpr size_t kTableMax = 32768;

// Clamped to [-1, 1], scaled by 32768 below zero and 32767 otherwise,
// rounded half away from zero; NaN is 0. Branch-free so loops over it
// vectorise: the scaled value lies within +-32768, where truncation is exact
// and the remainder tells the rounding.
int16_t quantise(float x) {
  x = std::isnan(x) ? 0.0f : x;
  x = x < -1.0f ? -1.0f : x;
  x = x > 1.0f ? 1.0f : x;
  const float scaled = x * (x < 0.0f ? 32768.0f : 32767.0f);
  const auto whole = static_cast<int32_t>(scaled);
  const float rest = scaled - static_cast<float>(whole);
  return static_cast<int16_t>(whole + (rest >= 0.5f) - (rest <= -0.5f));
}

// A frame's samples added in order from zero, divided by their count.
float mean(const float* frame, size_t count) {
  float sum = 0.0f;
  for (size_t k = 0; k < count; ++k) sum += frame[k];
  return sum / static_cast<float>(count);
}

// The mean of whole frame f of a chunk with C channels (any count when C is
// 0). Halving is exact, so stereo multiplies by 0.5.
template <size_t C>
struct WholeFrames {
  const float* samples;
  size_t channels;
  float operator()(size_t f) const {
    if constexpr (C == 1) return 0.0f + samples[f];
    if constexpr (C == 2) return (0.0f + samples[2 * f] + samples[2 * f + 1]) * 0.5f;
    return mean(samples + f * channels, channels);
  }
};

// Output j lies at j x rate / 16000 input frames: `index` whole frames and
// `frac` of the next.
struct Position {
  size_t index;
  float frac;
};

Position exact_position(uint64_t j, uint32_t rate) {
  const double pos = static_cast<double>(j) * static_cast<double>(rate) / 16000.0;
  const double index = std::floor(pos);
  return {static_cast<size_t>(index), static_cast<float>(pos - index)};
}

// Where a rate is a multiple of 125, rate / 16000 is a whole number of
// 128ths, so positions are exact in integers. Other rates read a table made
// with the division itself, once per rate on each converting thread.
class Positions {
 public:
  Positions(uint32_t rate, size_t n) : rate_(rate), step_(rate % 125 == 0 ? rate / 125 : 0) {
    if (step_ != 0) return;
    thread_local uint32_t table_rate = 0;
    thread_local std::vector<Position> table;
    if (table_rate != rate) {
      table_rate = rate;
      table.clear();
    }
    for (size_t j = table.size(); j < std::min(n, kTableMax); ++j) table.push_back(exact_position(j, rate));
    table_ = table.data();
    tabled_ = table.size();
  }
  Position at(size_t j) const {
    if (step_ != 0) {
      const uint64_t p = uint64_t(j) * step_;
      return {static_cast<size_t>(p >> 7), static_cast<float>(p & 127) * (1.0f / 128.0f)};
    }
    return j < tabled_ ? table_[j] : exact_position(j, rate_);
  }

 private:
  uint32_t rate_;
  uint64_t step_;
  const Position* table_ = nullptr;
  size_t tabled_ = 0;
};

// Linear interpolation between the frames around each position, within this
// chunk alone; `frame(f)` gives frame f's mean.
template <class Frame>
void resample(const Frame& frame, size_t frames, const Positions& positions, int16_t* out, size_t begin, size_t end) {
  for (size_t j = begin; j < end; ++j) {
    const Position p = positions.at(j);
    const size_t i = std::min(p.index, frames - 1);
    const size_t next = std::min(i + 1, frames - 1);
    out[j] = quantise(p.frac * frame(next) + (1.0f - p.frac) * frame(i));
  }
}

template <size_t C>
void convert(std::span<const float> samples, size_t c, uint32_t rate, std::vector<int16_t>& out) {
  const size_t frames = (samples.size() + c - 1) / c;
  const size_t whole = samples.size() / c;
  const WholeFrames<C> whole_frame{samples.data(), c};
  // The last frame may be short and is divided by its own count.
  const float last = mean(samples.data() + (frames - 1) * c, samples.size() - (frames - 1) * c);
  auto any_frame = [&](size_t f) { return f < whole ? whole_frame(f) : last; };
  if (rate == kOutRate || rate == 0) {
    out.resize(frames);
    for (size_t f = 0; f < whole; ++f) out[f] = quantise(whole_frame(f));
    if (whole < frames) out[whole] = quantise(last);
    return;
  }
  const size_t n = (uint64_t(frames) * kOutRate + rate / 2) / rate;
  out.resize(n);
  const Positions positions(rate, n);
  // Positions only grow, so the outputs that may reach the short last frame
  // are the few at the end.
  size_t body = n;
  while (body > 0 && positions.at(body - 1).index + 1 >= whole) --body;
  resample(whole_frame, frames, positions, out.data(), 0, body);
  resample(any_frame, frames, positions, out.data(), body, n);
}

}  // namespace

AudioChunk to_16k_mono(std::span<const float> samples, uint32_t sample_rate, uint16_t channels) {
  AudioChunk out;
  if (samples.empty()) return out;
  switch (channels) {
    case 0:
    case 1: convert<1>(samples, 1, sample_rate, out.samples); break;
    case 2: convert<2>(samples, 2, sample_rate, out.samples); break;
    default: convert<0>(samples, channels, sample_rate, out.samples); break;
  }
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
