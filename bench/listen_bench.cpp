// Listening's two hot paths, each as a ratio against a floor:
// - the session recording: two tracks of 20 ms chunks through the recorder
//   (read back, mix, write, header) against write(2) of the same bytes; the
//   real-time factor is audio seconds recorded per second;
// - the echo step of a microphone segment against a full 15 s history of the
//   other party's finals, against normalising the segment's text alone.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "audio/recorder.hpp"
#include "listen/echo.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr size_t kChunk = 320;   // 20 ms at 16 kHz
constexpr int kChunks = 500;     // 10 s of audio per track

fs::path scratch(const char* name) { return fs::temp_directory_path() / (std::string("nelvo-bench-") + name); }

double recorder_once(const std::vector<int16_t>& chunk) {
  fs::path path = scratch("recording.wav");
  fs::remove(path);
  auto t0 = Clock::now();
  auto rec = nelvo::audio::recorder::create(path);
  for (int k = 0; k < kChunks; ++k) {
    (void)nelvo::audio::recorder::write_track(*rec, 0, chunk);
    (void)nelvo::audio::recorder::write_track(*rec, 1, chunk);
  }
  double s = std::chrono::duration<double>(Clock::now() - t0).count();
  fs::remove(path);
  return s;
}

double write_once(const std::vector<int16_t>& chunk) {
  fs::path path = scratch("plain.raw");
  auto t0 = Clock::now();
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  for (int k = 0; k < 2 * kChunks; ++k) benchmark::DoNotOptimize(::write(fd, chunk.data(), chunk.size() * 2));
  ::close(fd);
  double s = std::chrono::duration<double>(Clock::now() - t0).count();
  fs::remove(path);
  return s;
}

void BM_ListenRecorderTwoTracksVsWrite(benchmark::State& state) {
  std::vector<int16_t> chunk(kChunk, 1200);
  double ours = 0, floor = 0;
  for (auto _ : state) {
    ours += recorder_once(chunk);
    floor += write_once(chunk);
  }
  const double audio_seconds = static_cast<double>(state.iterations()) * kChunks * kChunk / 16000.0;
  state.counters["rtf_recorder"] = audio_seconds / ours;
  state.counters["rtf_write"] = audio_seconds / floor;
  state.counters["recorder_over_write"] = ours / floor;
}
BENCHMARK(BM_ListenRecorderTwoTracksVsWrite)->Unit(benchmark::kMillisecond)->UseRealTime();

// One final of the other party every second for 15 s, about a sentence each.
void fill_history(nelvo::listen::EchoHistory& h, Clock::time_point now) {
  for (int i = 0; i < 15; ++i) {
    std::string text = "Sentence number " + std::to_string(i) + " says that we should ship the release on Friday.";
    nelvo::listen::echo_step(h, {std::nullopt, text, std::nullopt, 1, true}, now + std::chrono::seconds(i - 15));
  }
}

void BM_ListenEchoStepVsNormalising(benchmark::State& state) {
  const auto now = Clock::now();
  nelvo::listen::EchoHistory history;
  fill_history(history, now);
  const nelvo::stt::TranscriptSegment mic{std::nullopt, "I think the budget review can wait until next week", std::nullopt,
                                          0, true};
  double step = 0, normalise = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    benchmark::DoNotOptimize(nelvo::listen::echo_step(history, mic, now));
    auto t1 = Clock::now();
    benchmark::DoNotOptimize(nelvo::listen::normalize_for_echo(mic.text));
    auto t2 = Clock::now();
    step += std::chrono::duration<double>(t1 - t0).count();
    normalise += std::chrono::duration<double>(t2 - t1).count();
  }
  state.counters["echo_step_us"] = step / static_cast<double>(state.iterations()) * 1e6;
  state.counters["step_over_normalise"] = step / normalise;
}
BENCHMARK(BM_ListenEchoStepVsNormalising)->UseRealTime();

}  // namespace
