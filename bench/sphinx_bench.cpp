// The account service's PocketSphinx recogniser on espeak-ng sentences with
// pauses, fed as the program feeds a connection (3,200 samples at a time):
// - its CPU time against pocketsphinx_continuous -infile on the same WAV with
//   the same model, dictionary, dither and voice-detection settings, runs
//   alternated, each from loading the model to the last utterance;
// - the real-time factor of two connections decoded at once;
// - the time from the end of a sentence's audio to its definite utterance;
// - what one open decoder holds resident, against its model files' size;
// - a two-minute recording through the flash route, against its 90 s bound.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "account/speech/pocketsphinx.hpp"
#include "platform/session.hpp"
#include "stt/volcengine_flash.hpp"
#include "support/account_seed.hpp"
#include "support/account_service.hpp"
#include "support/child.hpp"
#include "support/pulse_server.hpp"
#include "support/spoken_audio.hpp"
#include "sys/process.hpp"

namespace {

namespace speech = nelvo::account::speech;
namespace fs = std::filesystem;
using nelvo::testing::Speech;

constexpr size_t kChunk = 3200;
constexpr double kRate = 16000;
// The voice detector's trailing silence before it ends speech (its
// -vad_postspeech, 50 frames of 10 ms): the least any definite result waits.
constexpr double kVadWaitMs = 500;

struct Audio {
  nelvo::testing::TempDir dir;
  Speech first, second;  // two sources with different sentences
  std::string wav;       // `first` as a WAV file
};

// Empty when espeak-ng, sox or pocketsphinx_continuous is missing.
const Audio* audio() {
  static const std::unique_ptr<Audio> a = []() -> std::unique_ptr<Audio> {
    if (nelvo::testing::missing_program({"espeak-ng", "sox", "pocketsphinx_continuous"})) return nullptr;
    auto out = std::make_unique<Audio>();
    const auto& all = nelvo::testing::everyday_sentences();
    auto first = nelvo::testing::speak_sentences({all.begin(), all.begin() + 4}, out->dir.path());
    auto second = nelvo::testing::speak_sentences({all.begin() + 4, all.begin() + 8}, out->dir.path());
    if (!first || !second) return nullptr;
    out->first = std::move(*first);
    out->second = std::move(*second);
    out->wav = (out->dir / "first.wav").string();
    if (!nelvo::testing::write_wav(out->wav, out->first.samples)) return nullptr;
    return out;
  }();
  return a.get();
}

std::unique_ptr<speech::Recognizer> recognizer() {
  auto r = speech::make_pocketsphinx();
  if (!r) throw std::runtime_error(r.error());
  return std::move(*r);
}

double thread_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

double children_cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_CHILDREN, &u);
  const auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return s(u.ru_utime) + s(u.ru_stime);
}

// One connection from open to finish on this thread, as the stream route
// runs it: its CPU seconds.
double ours(speech::Recognizer& r, std::span<const int16_t> samples) {
  const double t0 = thread_cpu_seconds();
  auto decoder = r.open();
  if (!decoder) throw std::runtime_error(decoder.error());
  for (size_t at = 0; at < samples.size(); at += kChunk) {
    auto got = (*decoder)->feed(samples.subspan(at, std::min(kChunk, samples.size() - at)));
    if (!got) throw std::runtime_error(got.error());
    benchmark::DoNotOptimize(got->data());
  }
  auto last = (*decoder)->finish();
  if (!last) throw std::runtime_error(last.error());
  decoder->reset();
  return thread_cpu_seconds() - t0;
}

// pocketsphinx_continuous on the WAV file: its CPU seconds.
double continuous(const std::string& wav) {
  nelvo::sys::ProcessSpec spec;
  spec.program = *nelvo::testing::find_program("pocketsphinx_continuous");
  spec.args = {"-infile", wav};
  for (auto& flag : speech::pocketsphinx_flags({})) spec.args.push_back(flag);
  spec.stdout_mode = nelvo::sys::Stdio::Pipe;
  spec.stderr_mode = nelvo::sys::Stdio::Null;
  const double t0 = children_cpu_seconds();
  auto p = nelvo::sys::Process::spawn(spec);
  if (!p) throw std::runtime_error(p.error());
  auto out = nelvo::sys::collect(*p, std::chrono::seconds(120));
  if (!out || !out->exit.status.success()) throw std::runtime_error("pocketsphinx_continuous failed");
  return children_cpu_seconds() - t0;
}

void BM_PocketSphinxVsContinuous(benchmark::State& state) {
  const Audio* a = audio();
  if (!a) return state.SkipWithError("espeak-ng, sox or pocketsphinx_continuous is missing");
  // Their texts can differ after the first utterance: pocketsphinx_continuous
  // hands the decoder 2,048 samples at a time, ours 800 (whole frames), and
  // where an utterance ends sets the frame grid of the next.
  auto r = recognizer();
  double ours_s = 0, continuous_s = 0;
  int64_t i = 0;
  for (auto _ : state) {
    if (i++ % 2 == 0) {
      ours_s += ours(*r, a->first.samples);
      continuous_s += continuous(a->wav);
    } else {
      continuous_s += continuous(a->wav);
      ours_s += ours(*r, a->first.samples);
    }
  }
  const double n = static_cast<double>(state.iterations());
  const double audio_s = static_cast<double>(a->first.samples.size()) / kRate;
  state.counters["ours_s"] = ours_s / n;
  state.counters["continuous_s"] = continuous_s / n;
  state.counters["ratio"] = ours_s / continuous_s;
  state.counters["cpu_per_audio_s"] = ours_s / n / audio_s;
}
BENCHMARK(BM_PocketSphinxVsContinuous)->Unit(benchmark::kSecond)->Iterations(4)->UseRealTime();

// Both sources decoded at once, each on its own thread, as fast as they go:
// seconds of wall time per second of audio (below 1 keeps up with a meeting).
void BM_PocketSphinxTwoSourcesRealTimeFactor(benchmark::State& state) {
  const Audio* a = audio();
  if (!a) return state.SkipWithError("espeak-ng, sox or pocketsphinx_continuous is missing");
  auto r = recognizer();
  double wall_s = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    std::thread other([&] { ours(*r, a->second.samples); });
    ours(*r, a->first.samples);
    other.join();
    wall_s += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  const double audio_s =
      static_cast<double>(std::max(a->first.samples.size(), a->second.samples.size())) / kRate;
  state.counters["rtf_two_sources"] = wall_s / static_cast<double>(state.iterations()) / audio_s;
  state.counters["real_time"] = 1.0;
}
BENCHMARK(BM_PocketSphinxTwoSourcesRealTimeFactor)->Unit(benchmark::kSecond)->Iterations(2)->UseRealTime();

// Fed as audio arrives, a definite utterance is known once the chunk that
// holds enough trailing silence has come and been decoded: the audio after the
// sentence's last sample up to that chunk's end, plus the time that feed took.
void BM_PocketSphinxEndOfSpeechToDefinite(benchmark::State& state) {
  const Audio* a = audio();
  if (!a) return state.SkipWithError("espeak-ng, sox or pocketsphinx_continuous is missing");
  auto r = recognizer();
  const auto& samples = a->first.samples;
  std::vector<double> latencies_ms;
  for (auto _ : state) {
    auto decoder = r->open();
    if (!decoder) return state.SkipWithError(decoder.error().c_str());
    size_t next = 0;
    for (size_t at = 0; at < samples.size(); at += kChunk) {
      const size_t end = std::min(at + kChunk, samples.size());
      const auto t0 = std::chrono::steady_clock::now();
      auto got = (*decoder)->feed(std::span(samples).subspan(at, end - at));
      const double compute_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
      if (!got) return state.SkipWithError(got.error().c_str());
      for (const auto& u : *got) {
        if (!u.definite || next >= a->first.sentences.size()) continue;
        const double waited_ms = 1000.0 * static_cast<double>(end - a->first.sentences[next].last) / kRate;
        latencies_ms.push_back(waited_ms + compute_ms);
        ++next;
      }
    }
  }
  if (latencies_ms.empty()) return state.SkipWithError("no definite utterance before the end of the audio");
  std::sort(latencies_ms.begin(), latencies_ms.end());
  state.counters["median_ms"] = latencies_ms[latencies_ms.size() / 2];
  state.counters["max_ms"] = latencies_ms.back();
  state.counters["vad_wait_ms"] = kVadWaitMs;
  state.counters["utterances"] = static_cast<double>(latencies_ms.size()) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_PocketSphinxEndOfSpeechToDefinite)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

long resident_kb() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

// A second decoder beside an open one (libraries and first-use pages already
// in), against the size of the model files it reads.
void BM_PocketSphinxDecoderResident(benchmark::State& state) {
  auto r = recognizer();
  const speech::PocketSphinxModel model;
  double model_mb = 0;
  for (const auto& f : fs::directory_iterator(model.acoustic))
    if (f.is_regular_file()) model_mb += static_cast<double>(f.file_size()) / 1e6;
  model_mb += static_cast<double>(fs::file_size(model.language_model) + fs::file_size(model.dictionary)) / 1e6;
  double grown_mb = 0, kept_mb = 0;
  for (auto _ : state) {
    auto first = r->open();
    const long before = resident_kb();
    auto second = r->open();
    if (!first || !second) return state.SkipWithError("PocketSphinx could not open a decoder");
    const long open = resident_kb();
    second->reset();
    const long after = resident_kb();
    grown_mb += static_cast<double>(open - before) / 1024.0;
    kept_mb += static_cast<double>(after - before) / 1024.0;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["decoder_rss_MB"] = grown_mb / n;
  state.counters["kept_after_free_MB"] = kept_mb / n;
  state.counters["model_files_MB"] = model_mb;
}
BENCHMARK(BM_PocketSphinxDecoderResident)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// Accurate mode's road for a two-minute recording: the program's flash client
// to the account service, which recognises it with PocketSphinx. Wall seconds
// from the request to its text, against the client's 90 s bound.
void BM_PocketSphinxFlashTwoMinutes(benchmark::State& state) {
  const Audio* a = audio();
  if (!a) return state.SkipWithError("espeak-ng, sox or pocketsphinx_continuous is missing");
  constexpr size_t kSamples = 120 * 16000;
  std::vector<int16_t> samples;
  while (samples.size() < kSamples) {
    samples.insert(samples.end(), a->first.samples.begin(), a->first.samples.end());
    samples.insert(samples.end(), a->second.samples.begin(), a->second.samples.end());
  }
  samples.resize(kSamples);
  nelvo::testing::AccountService svc({.speech_recognizer = std::shared_ptr<speech::Recognizer>(recognizer())});
  const auto user = nelvo::testing::seed_account(svc.service(), 1'000'000);
  nelvo::platform::Session session;
  session.base_url = svc.origin();
  session.token = user.token;
  double seconds = 0;
  size_t n = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    auto text = nelvo::stt::volcengine_flash::recognize(session, "", samples, std::make_shared<std::atomic<bool>>(false),
                                                        {"bench-flash-" + std::to_string(n++), std::chrono::seconds(90)},
                                                        "https://direct.invalid/flash");
    if (!text) return state.SkipWithError(text.error().c_str());
    if (text->empty()) return state.SkipWithError("the recording was recognised as nothing");
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  state.counters["flash_s"] = seconds;
  state.counters["bound_s"] = 90;
}
BENCHMARK(BM_PocketSphinxFlashTwoMinutes)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace
