#include "audio/mic.hpp"

#include <gtest/gtest.h>

#include <cstring>

#include "base/log.hpp"
#include "sys/fake/fake_audio.hpp"

namespace nelvo::audio::mic {
namespace {

using sys::SampleFormat;

std::vector<uint8_t> f32(std::initializer_list<float> v) {
  std::vector<uint8_t> out(v.size() * 4);
  std::memcpy(out.data(), std::data(v), out.size());
  return out;
}

TEST(AudioMic, SampleConversions) {
  auto i16 = to_float(SampleFormat::I16, std::vector<uint8_t>{0x00, 0x80, 0xFF, 0x7F});
  ASSERT_TRUE(i16);
  EXPECT_EQ(*i16, (std::vector<float>{-1.0f, 0.999969482421875f}));
  auto u16 = to_float(SampleFormat::U16, std::vector<uint8_t>{0x00, 0x00, 0x00, 0x80});
  EXPECT_EQ(*u16, (std::vector<float>{-1.0f, 0.0f}));
  EXPECT_EQ(*to_float(SampleFormat::F32, f32({0.25f})), (std::vector<float>{0.25f}));
  EXPECT_FALSE(to_float(SampleFormat::I32, {}));
}

TEST(AudioMic, StartFailures) {
  struct Case {
    std::function<void(sys::fake::FakeAudio&)> script;
    std::string error;
    size_t builds;
  } cases[] = {
      {[](auto& a) { a.no_input = "none"; }, "no default microphone input device", 0},
      {[](auto& a) { a.config_error = "Device does not support input: x"; },
       "failed to get microphone input config: Device does not support input: x", 0},
      {[](auto& a) { a.config.format = SampleFormat::I32; }, "unsupported microphone sample format: I32", 0},
      {[](auto& a) { a.config.format = SampleFormat::U8; }, "unsupported microphone sample format: U8", 0},
      {[](auto& a) { a.build_results = {"busy", "still busy"}; },
       "failed to build microphone input stream: still busy", 2},
      {[](auto& a) { a.start_error = "denied"; }, "failed to start microphone input stream: denied", 1},
  };
  for (const auto& c : cases) {
    sys::fake::FakeAudio audio;
    c.script(audio);
    base::log::Capture logs;
    auto source = new_source(audio);
    auto [tx, rx] = base::channel<AudioChunk>();
    auto r = source->start(tx);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error(), c.error);
    EXPECT_FALSE(source->is_running());
    EXPECT_EQ(audio.built_buffers.size(), c.builds) << c.error;
    if (c.error.find("I32") != std::string::npos) {
      EXPECT_TRUE(logs.contains("microphone rejected the requested buffer size; retrying with the device default "
                                "(unsupported microphone sample format: I32)"));
    }
  }
}

TEST(AudioMic, RetriesWithTheDefaultBufferAndDrainsOnStop) {
  sys::fake::FakeAudio audio;
  audio.config = {2, 48000, SampleFormat::F32};
  audio.build_results = {"buffer refused", std::nullopt};
  base::log::Capture logs;
  auto source = new_source(audio);
  auto [tx, rx] = base::channel<AudioChunk>();
  ASSERT_TRUE(source->start(tx));
  tx = ChunkSender();
  EXPECT_TRUE(source->is_running());
  EXPECT_EQ(audio.built_buffers, (std::vector<std::optional<uint32_t>>{2048u, std::nullopt}));
  EXPECT_TRUE(logs.contains("microphone rejected the requested buffer size; retrying with the device default "
                            "(failed to build microphone input stream: buffer refused)"));
  std::vector<float> stereo(960, 0.5f);
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(audio.push_input({reinterpret_cast<const uint8_t*>(stereo.data()), stereo.size() * 4}));
  }
  ASSERT_TRUE(audio.push_input({}));  // an empty packet becomes an empty chunk
  source->stop();
  EXPECT_FALSE(source->is_running());
  int chunks = 0;
  while (auto c = rx.try_recv()) {
    EXPECT_EQ(c->samples.size(), chunks < 5 ? 160u : 0u);
    ++chunks;
  }
  EXPECT_EQ(chunks, 6);
  EXPECT_TRUE(rx.is_closed());
  source->stop();  // twice: harmless
}

TEST(AudioMic, StreamErrorsAndGlitches) {
  sys::fake::FakeAudio audio;
  base::log::Capture logs;
  auto source = new_source(audio);
  auto [tx, rx] = base::channel<AudioChunk>();
  ASSERT_TRUE(source->start(tx));
  ASSERT_TRUE(audio.fail_input({sys::AudioError::Kind::Glitch, "x"}));
  EXPECT_TRUE(logs.contains("microphone audio glitch: buffer underrun/overrun"));
  EXPECT_FALSE(source->take_error());
  ASSERT_TRUE(audio.fail_input({sys::AudioError::Kind::Other, "unplugged"}));
  EXPECT_TRUE(source->is_running());
  EXPECT_EQ(source->take_error(), "microphone stream error: unplugged");
  EXPECT_FALSE(source->take_error());
  // A second start stops the first capture completely before opening the device again.
  tx = ChunkSender();
  auto [tx2, rx2] = base::channel<AudioChunk>();
  ASSERT_TRUE(source->start(tx2));
  EXPECT_EQ(audio.streams_dropped, 1);
  EXPECT_TRUE(rx.is_closed());
  source->stop();
}

TEST(AudioMic, FullQueueDropsWithOneWarningEach) {
  // A consumer that never reads: the converter blocks on nothing (unbounded
  // out), so hold the converter by filling the capture queue faster than it
  // can be read: forward_chunk alone shows the rule.
  auto [tx, rx] = base::channel<CaptureChunk>(kCaptureQueue);
  base::log::Capture logs;
  for (size_t i = 0; i < kCaptureQueue + 3; ++i) forward_chunk(tx, {{0.1f}, 16000, 1});
  int drops = 0;
  for (const auto& r : logs.records())
    if (r.message == "dropping microphone audio chunk: input queue is full") ++drops;
  EXPECT_EQ(drops, 3);
  rx = base::Receiver<CaptureChunk>();
  forward_chunk(tx, {{0.1f}, 16000, 1});  // closed: silent
  EXPECT_EQ(logs.records().size(), 3u);
}

}  // namespace
}  // namespace nelvo::audio::mic
