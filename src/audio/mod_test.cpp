#include "audio/mod.hpp"

#include <gtest/gtest.h>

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
