#include "audio/mod.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <thread>

namespace nelvo::audio {
namespace {

TEST(AudioMod, ConversionShapes) {
  struct Case {
    size_t samples;
    uint32_t rate;
    uint16_t channels;
    size_t out;
  } cases[] = {
      {0, 48000, 2, 0},     // empty stays empty
      {960, 48000, 2, 160}, // 480 stereo frames
      {441, 44100, 1, 160},
      {1024, 48000, 1, 341},  // no fraction carried
      {1, 48000, 1, 0},
      {1, 44100, 1, 0},
      {2, 48000, 1, 1},
      {1, 8000, 1, 2},
      {5, 16000, 1, 5},     // only down-mixed
      {5, 16000, 2, 3},     // a short last frame
      {4, 16000, 0, 4},     // channels 0 counts as 1
  };
  for (const auto& c : cases) {
    std::vector<float> in(c.samples, 0.25f);
    auto out = to_16k_mono(in, c.rate, c.channels);
    EXPECT_EQ(out.samples.size(), c.out) << c.samples << "@" << c.rate << "x" << c.channels;
    EXPECT_EQ(out.sample_rate, 16000u);
    EXPECT_EQ(out.channels, 1);
  }
}

TEST(AudioMod, DownMixAndResampleValues) {
  // 5 samples in 2 channels: the third mono value is the fifth sample alone.
  auto mixed = to_16k_mono(std::vector<float>{0.5f, 0.0f, 0.25f, 0.25f, -0.5f}, 16000, 2);
  EXPECT_EQ(mixed.samples, (std::vector<int16_t>{8192, 8192, -16384}));
  // 48 kHz stereo: positions are multiples of 3, so every third mono value comes out.
  std::vector<float> stereo;
  for (int i = 0; i < 480; ++i) stereo.insert(stereo.end(), {i / 1000.0f, i / 1000.0f});
  auto out = to_16k_mono(stereo, 48000, 2);
  ASSERT_EQ(out.samples.size(), 160u);
  EXPECT_EQ(out.samples[10], static_cast<int16_t>(std::round(0.030f * 32767.0f)));
  // One frame at 8 kHz gives two samples of its value.
  EXPECT_EQ(to_16k_mono(std::vector<float>{0.5f}, 8000, 1).samples, (std::vector<int16_t>{16384, 16384}));
}

TEST(AudioMod, Quantisation) {
  struct Case {
    float in;
    int16_t out;
  } cases[] = {{1.0f, 32767},
               {-1.0f, -32768},
               {0.5f, 16384},
               {-0.5f, -16384},
               {2.0f, 32767},
               {-0.0f, 0},
               {std::numeric_limits<float>::quiet_NaN(), 0},
               {std::numeric_limits<float>::infinity(), 32767},
               {-std::numeric_limits<float>::infinity(), -32768}};
  for (const auto& c : cases) {
    EXPECT_EQ(to_16k_mono(std::vector<float>{c.in}, 16000, 1).samples.at(0), c.out) << c.in;
  }
}

// The conversion as plainly as it is defined, sample by sample, with its own
// buffers: the fast one must give the same bits.
std::vector<int16_t> plain_to_16k_mono(const std::vector<float>& samples, uint32_t rate, uint16_t channels) {
  if (samples.empty()) return {};
  const size_t c = channels == 0 ? 1 : channels;
  const size_t frames = (samples.size() + c - 1) / c;
  std::vector<float> mono;
  for (size_t f = 0; f < frames; ++f) {
    const size_t end = std::min(f * c + c, samples.size());
    float sum = 0.0f;
    for (size_t i = f * c; i < end; ++i) sum += samples[i];
    mono.push_back(sum / static_cast<float>(end - f * c));
  }
  std::vector<float> resampled = mono;
  if (rate != 16000) {
    resampled.clear();
    const uint64_t n = (uint64_t(frames) * 16000 + rate / 2) / rate;
    for (uint64_t j = 0; j < n; ++j) {
      const double pos = static_cast<double>(j) * static_cast<double>(rate) / 16000.0;
      const size_t i = std::min(static_cast<size_t>(std::floor(pos)), frames - 1);
      const auto frac = static_cast<float>(pos - static_cast<double>(i));
      const size_t next = std::min(i + 1, frames - 1);
      resampled.push_back(frac * mono[next] + (1.0f - frac) * mono[i]);
    }
  }
  std::vector<int16_t> out;
  for (float x : resampled) {
    if (std::isnan(x)) {
      out.push_back(0);
      continue;
    }
    x = std::fmax(-1.0f, std::fmin(1.0f, x));
    float r = std::round(x < 0.0f ? x * 32768.0f : x * 32767.0f);
    out.push_back(static_cast<int16_t>(std::clamp(r, -32768.0f, 32767.0f)));
  }
  return out;
}

// Speech-like noise with a share of values past +-1, NaNs and infinities.
std::vector<float> noisy(size_t n, uint32_t seed, bool specials) {
  std::vector<float> v(n);
  uint32_t s = seed;
  for (auto& x : v) {
    s = s * 1664525u + 1013904223u;
    x = static_cast<float>(static_cast<int32_t>(s)) / 2147483648.0f;
    if (!specials) continue;
    switch (s >> 28) {
      case 0: x *= 3.0f; break;
      case 1: x = std::numeric_limits<float>::quiet_NaN(); break;
      case 2: x = (s & 1) ? std::numeric_limits<float>::infinity() : -std::numeric_limits<float>::infinity(); break;
      case 3: x = std::ldexp(x, -130); break;  // subnormal
      default: break;
    }
  }
  return v;
}

TEST(AudioMod, FastConversionKeepsEveryBit) {
  struct Case {
    uint32_t rate;
    uint16_t channels;
  } cases[] = {{48000, 2}, {44100, 2}, {22050, 1}, {96000, 2}, {96000, 1}, {48000, 6},
               {44100, 6}, {16000, 2}, {16000, 6}, {8000, 1}, {11025, 3}, {32000, 4},
               {37800, 2}};  // where j x rate / 16000 and j x (rate / 16000) part early
  // Lengths cut at whole frames, in the middle of one, and long enough to run
  // past the per-thread position table.
  const size_t lengths[] = {1, 2, 5, 959, 960, 961, 2047, 4410 * 6 + 1, 200001};
  uint32_t seed = 1;
  for (const auto& c : cases) {
    for (size_t length : lengths) {
      for (bool specials : {false, true}) {
        const auto in = noisy(length, seed++, specials);
        EXPECT_EQ(to_16k_mono(in, c.rate, c.channels).samples, plain_to_16k_mono(in, c.rate, c.channels))
            << c.rate << " Hz x" << c.channels << ", " << length << " samples" << (specials ? ", specials" : "");
      }
    }
  }
}

TEST(AudioMod, QuantisationMatchesAroundEveryStep) {
  // Values on, just below and just above the halves where rounding turns.
  std::vector<float> in;
  for (int k = -65537; k <= 65537; ++k) {
    for (float scale : {32767.0f, 32768.0f}) {
      const float x = (static_cast<float>(k) * 0.5f) / scale;
      in.insert(in.end(), {x, std::nextafter(x, -2.0f), std::nextafter(x, 2.0f)});
    }
  }
  in.insert(in.end(), {0.49999997f / 32767.0f, -0.49999997f / 32768.0f, 1.0f, -1.0f, std::nextafter(1.0f, 2.0f),
                       std::nextafter(-1.0f, -2.0f), std::numeric_limits<float>::max(),
                       -std::numeric_limits<float>::max(), std::numeric_limits<float>::denorm_min()});
  EXPECT_EQ(to_16k_mono(in, 16000, 1).samples, plain_to_16k_mono(in, 16000, 1));
}

TEST(AudioMod, ConverterDrainsBeforeEnding) {
  auto [cap_tx, cap_rx] = base::channel<CaptureChunk>(64);
  auto [out_tx, out_rx] = base::channel<AudioChunk>();
  for (int i = 0; i < 10; ++i) ASSERT_EQ(cap_tx.try_send({std::vector<float>(480, 0.1f), 48000, 1}), base::TrySend::Ok);
  cap_tx = base::Sender<CaptureChunk>();  // the last sender goes: closed, still holding ten
  std::thread t([rx = std::move(cap_rx), tx = std::move(out_tx)]() mutable { run_converter(std::move(rx), std::move(tx)); });
  t.join();
  int got = 0;
  while (auto c = out_rx.try_recv()) {
    EXPECT_EQ(c->samples.size(), 160u);
    ++got;
  }
  EXPECT_EQ(got, 10);
}

TEST(AudioMod, ConverterEndsWhenConsumerGoes) {
  auto [cap_tx, cap_rx] = base::channel<CaptureChunk>(64);
  auto [out_tx, out_rx] = base::channel<AudioChunk>();
  out_rx = base::Receiver<AudioChunk>();
  ASSERT_EQ(cap_tx.try_send({{0.1f}, 16000, 1}), base::TrySend::Ok);
  std::thread t([rx = std::move(cap_rx), tx = std::move(out_tx)]() mutable { run_converter(std::move(rx), std::move(tx)); });
  t.join();  // ends although the capture queue is still open
  EXPECT_EQ(cap_tx.try_send({{0.1f}, 16000, 1}), base::TrySend::Closed);
}

}  // namespace
}  // namespace nelvo::audio
