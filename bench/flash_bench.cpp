// The flash request body of a 10-minute recording (9,600,000 samples) built
// block by block into one reserved buffer, against building the whole WAV
// file first and encoding it with one base64_encode call. The ratio is the
// one-shot time over ours (above 1: ours is faster).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "base/crypto.hpp"
#include "stt/volcengine_flash.hpp"

namespace {

namespace flash = nelvo::stt::volcengine_flash;
constexpr size_t kSamples = 10 * 60 * 16'000;

const std::vector<int16_t>& recording() {
  static const auto samples = [] {
    std::vector<int16_t> v(kSamples);
    for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<int16_t>((i * 2654435761u) >> 16);
    return v;
  }();
  return samples;
}

double ours_once() {
  auto t0 = std::chrono::steady_clock::now();
  auto body = flash::request_body(recording(), [] { return std::optional<std::string>(); });
  benchmark::DoNotOptimize(body->data());
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

double one_shot_once() {
  auto t0 = std::chrono::steady_clock::now();
  std::string wav = flash::wav_header(kSamples);
  wav.resize(44 + 2 * kSamples);
  std::memcpy(wav.data() + 44, recording().data(), 2 * kSamples);  // little-endian host
  std::string body = R"({"user":{"uid":"orlendo"},"audio":{"data":")" + nelvo::base::crypto::base64_encode(wav) +
                     R"("},"request":{"model_name":"bigmodel"}})";
  benchmark::DoNotOptimize(body.data());
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void BM_FlashBodyVsOneShotBase64(benchmark::State& state) {
  double ours = 0, one_shot = 0;
  for (auto _ : state) {
    ours += ours_once();
    one_shot += one_shot_once();
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["ours_ms"] = 1000 * ours / n;
  state.counters["one_shot_ms"] = 1000 * one_shot / n;
  state.counters["ratio"] = one_shot / ours;
}
BENCHMARK(BM_FlashBodyVsOneShotBase64)->Unit(benchmark::kMillisecond);

}  // namespace
