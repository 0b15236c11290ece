// The microphone and system-audio sources on a private PulseAudio daemon.
#include <gtest/gtest.h>

#include <cmath>

#include "audio/mic.hpp"
#include "audio/system.hpp"
#include "support/pulse_server.hpp"
#include "sys/audio.hpp"

namespace nelvo::audio {
namespace {

using namespace std::chrono_literals;

struct Heard {
  double rms = 0;
  double hz = 0;
  bool all_16k_mono = true;
};

// Collects chunks until `seconds` of sound (above a small floor) came in.
Heard listen(base::Receiver<AudioChunk>& rx, double seconds) {
  Heard h;
  std::vector<int16_t> loud;
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (loud.size() < static_cast<size_t>(16000 * seconds) && std::chrono::steady_clock::now() < deadline) {
    auto c = rx.recv_for(1s);
    if (!c) continue;
    if (c->sample_rate != 16000 || c->channels != 1) h.all_16k_mono = false;
    for (int16_t s : c->samples)
      if (!loud.empty() || std::abs(s) > 1000) loud.push_back(s);
  }
  if (loud.size() < 1600) return h;
  // Skip the first and last tenth: the edges of the tone.
  size_t from = loud.size() / 10, to = loud.size() - loud.size() / 10;
  double sum = 0;
  int crossings = 0;
  for (size_t i = from; i < to; ++i) {
    sum += static_cast<double>(loud[i]) * loud[i];
    if (i > from && (loud[i - 1] < 0) != (loud[i] < 0)) ++crossings;
  }
  h.rms = std::sqrt(sum / static_cast<double>(to - from)) / 32768.0;
  h.hz = crossings / 2.0 / (static_cast<double>(to - from) / 16000.0);
  return h;
}

TEST(AudioPulse, MicrophoneRecordsEverySourceFormat) {
  for (const char* format : {"float32le", "s32le", "s24le", "u8"}) {
    testing::PulseServer server("float32le", format);
    if (!server.error().empty()) GTEST_SKIP() << server.error();
    auto microphone = mic::new_source(sys::system_audio());
    auto [tx, rx] = base::channel<AudioChunk>();
    auto started = microphone->start(std::move(tx));
    ASSERT_TRUE(started) << format << ": " << started.error();
    ASSERT_TRUE(server.play_sine("mic", 1.0, 0.5)) << format;
    Heard h = listen(rx, 0.6);
    microphone->stop();
    EXPECT_TRUE(h.all_16k_mono) << format;
    EXPECT_NEAR(h.rms, 0.5 / std::sqrt(2.0), 0.06) << format;
    EXPECT_NEAR(h.hz, 440.0, 30.0) << format;
    EXPECT_FALSE(microphone->take_error()) << format;
  }
}

TEST(AudioPulse, LoopbackRecordsThePlayback) {
  for (const char* format : {"float32le", "s32le"}) {
    testing::PulseServer server(format, "float32le");
    if (!server.error().empty()) GTEST_SKIP() << server.error();
    auto source = system::new_source(sys::system_audio());
    auto [tx, rx] = base::channel<AudioChunk>();
    auto started = source->start(std::move(tx));
    ASSERT_TRUE(started) << started.error();
    EXPECT_TRUE(source->is_running());
    // The monitor comes up a moment after the stream: play long enough to hear the middle.
    ASSERT_TRUE(server.play_sine("speakers", 3.0, 0.5));
    Heard h = listen(rx, 0.6);
    source->stop();
    EXPECT_FALSE(source->is_running());
    EXPECT_TRUE(h.all_16k_mono);
    EXPECT_NEAR(h.rms, 0.5 / std::sqrt(2.0), 0.06) << format;
    EXPECT_NEAR(h.hz, 440.0, 30.0) << format;
  }
}

TEST(AudioPulse, NoServerNoDevice) {
  ::setenv("PULSE_SERVER", "unix:/nonexistent/native", 1);
  auto microphone = mic::new_source(sys::system_audio());
  auto [tx, rx] = base::channel<AudioChunk>();
  auto r = microphone->start(tx);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "no default microphone input device");
  auto source = system::new_source(sys::system_audio());
  auto s = source->start(tx);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().rfind("system audio init failed: ", 0), 0u);
  ::unsetenv("PULSE_SERVER");
}

}  // namespace
}  // namespace nelvo::audio
