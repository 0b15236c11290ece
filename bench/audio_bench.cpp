// to_16k_mono against libsamplerate's linear converter on the same input:
// 48 kHz stereo in 10 ms chunks. The real-time factor is audio seconds
// converted per second of CPU; "ratio" is our time over libsamplerate's
// (goal: at most 1).
#include <benchmark/benchmark.h>
#include <samplerate.h>

#include <chrono>
#include <cmath>
#include <vector>

#include "audio/mod.hpp"

namespace {

constexpr size_t kFrames = 480;  // 10 ms at 48 kHz
constexpr int kChunks = 100;     // one second of audio per iteration

std::vector<float> stereo_chunk(int k) {
  std::vector<float> v(kFrames * 2);
  for (size_t i = 0; i < kFrames; ++i) {
    float s = 0.5f * std::sin(2.0f * 3.14159265f * 440.0f * static_cast<float>(k * kFrames + i) / 48000.0f);
    v[2 * i] = s;
    v[2 * i + 1] = s;
  }
  return v;
}

const std::vector<std::vector<float>>& input() {
  static const auto chunks = [] {
    std::vector<std::vector<float>> c;
    for (int k = 0; k < kChunks; ++k) c.push_back(stereo_chunk(k));
    return c;
  }();
  return chunks;
}

double ours_once() {
  auto t0 = std::chrono::steady_clock::now();
  for (const auto& chunk : input()) {
    auto out = nelvo::audio::to_16k_mono(chunk, 48000, 2);
    benchmark::DoNotOptimize(out.samples.data());
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The same work with libsamplerate: down-mix, SRC_LINEAR, quantise.
double libsamplerate_once(SRC_STATE* src) {
  std::vector<float> mono(kFrames), out(kFrames);
  std::vector<short> pcm(kFrames);
  auto t0 = std::chrono::steady_clock::now();
  for (const auto& chunk : input()) {
    for (size_t i = 0; i < kFrames; ++i) mono[i] = (chunk[2 * i] + chunk[2 * i + 1]) / 2.0f;
    SRC_DATA d{};
    d.data_in = mono.data();
    d.input_frames = kFrames;
    d.data_out = out.data();
    d.output_frames = static_cast<long>(out.size());
    d.src_ratio = 16000.0 / 48000.0;
    src_process(src, &d);
    src_float_to_short_array(out.data(), pcm.data(), static_cast<int>(d.output_frames_gen));
    benchmark::DoNotOptimize(pcm.data());
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Both converters in every iteration; counters give each real-time factor
// (seconds of audio per second of time) and our time over libsamplerate's.
void BM_AudioTo16kMonoVsLibsamplerate(benchmark::State& state) {
  int error = 0;
  SRC_STATE* src = src_new(SRC_LINEAR, 1, &error);
  double ours = 0, theirs = 0;
  for (auto _ : state) {
    ours += ours_once();
    theirs += libsamplerate_once(src);
  }
  src_delete(src);
  const double audio_seconds = static_cast<double>(state.iterations());  // one second per iteration
  state.counters["rtf_to_16k_mono"] = audio_seconds / ours;
  state.counters["rtf_src_linear"] = audio_seconds / theirs;
  state.counters["ours_s"] = ours / audio_seconds;
  state.counters["src_linear_s"] = theirs / audio_seconds;
  state.counters["ratio"] = ours / theirs;
  state.counters["goal"] = 1.0;
}
BENCHMARK(BM_AudioTo16kMonoVsLibsamplerate);

}  // namespace
