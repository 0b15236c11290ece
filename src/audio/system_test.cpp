#include "audio/system.hpp"

#include <gtest/gtest.h>

#include <cstring>

#include "base/log.hpp"
#include "sys/fake/fake_audio.hpp"

namespace nelvo::audio::system {
namespace {

using sys::fake::FakeAudio;
using sys::fake::FakeLoopbackPacket;
using namespace std::chrono_literals;

TEST(AudioSystem, PacketLayouts) {
  std::vector<uint8_t> i16{0x00, 0x80, 0x00, 0x40};
  EXPECT_EQ(*decode_packet(i16, 4, 16, false), (std::vector<float>{-1.0f, 0.5f}));
  std::vector<uint8_t> i32{0x00, 0x00, 0x00, 0x80, 0x00, 0x00, 0x00, 0x40};
  EXPECT_EQ(*decode_packet(i32, 8, 32, false), (std::vector<float>{-1.0f, 0.5f}));
  float f = 0.25f;
  std::vector<uint8_t> f32(4);
  std::memcpy(f32.data(), &f, 4);
  EXPECT_EQ(*decode_packet(f32, 4, 32, true), (std::vector<float>{0.25f}));
  struct Refused {
    size_t bytes;
    uint16_t align, bits;
    bool is_float;
  } refused[] = {{8, 0, 32, true}, {8, 8, 0, false}, {5, 4, 32, true}, {16, 16, 64, true},
                 {4, 1, 8, false}, {6, 6, 24, false}};
  for (const auto& r : refused) {
    auto d = decode_packet(std::vector<uint8_t>(r.bytes), r.align, r.bits, r.is_float);
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error(), "packet layout rejected");
  }
}

struct Capture {
  FakeAudio audio;
  std::unique_ptr<SystemAudioSource> source = new_source(audio);
  base::Receiver<AudioChunk> rx;

  base::Result<void> start() {
    auto [tx, r] = base::channel<AudioChunk>();
    rx = std::move(r);
    return source->start(std::move(tx));
  }
  std::optional<AudioChunk> next() { return rx.recv_for(5s); }
  void add(uint32_t frames, bool silent = false, uint8_t fill = 0) {
    audio.add_packet({frames, silent, std::vector<uint8_t>(frames * audio.mix.block_align, fill)});
  }
};

TEST(AudioSystem, FloatPacketsAndSilence) {
  Capture c;
  ASSERT_TRUE(c.start());
  EXPECT_TRUE(c.source->is_running());
  std::vector<float> stereo(960, 0.5f);
  std::vector<uint8_t> bytes(stereo.size() * 4);
  std::memcpy(bytes.data(), stereo.data(), bytes.size());
  c.audio.add_packet({480, false, bytes});
  c.add(480, true, 0xFF);  // flagged silent: zeros whatever the bytes say
  auto first = c.next();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->samples, std::vector<int16_t>(160, 16384));
  auto silent = c.next();
  ASSERT_TRUE(silent);
  EXPECT_EQ(silent->samples, std::vector<int16_t>(160, 0));
  c.source->stop();
  EXPECT_FALSE(c.source->is_running());
  EXPECT_TRUE(c.audio.loopback_stopped);
  c.source->stop();
}

TEST(AudioSystem, UnusableFormats) {
  {
    base::log::Capture logs;
    Capture c;
    c.audio.mix = {48000, 2, 6, 24, false};  // packed 24-bit integers
    ASSERT_TRUE(c.start());
    std::optional<std::string> width;
    for (int i = 0; i < 2000 && !width; ++i) {
      width = c.source->take_error();
      if (!width) base::sleep_for(1ms);
    }
    EXPECT_EQ(width, "system audio: unsupported sample width 24 bits");
    c.add(10);
    c.add(10);
    // Both packets were handled once the loop has polled an empty device after taking them.
    auto queued = [&] {
      std::lock_guard lock(c.audio.m);
      return !c.audio.packets.empty();
    };
    for (int i = 0; i < 2000 && queued(); ++i) base::sleep_for(1ms);
    int polls = c.audio.empty_polls.load();
    for (int i = 0; i < 2000 && c.audio.empty_polls.load() == polls; ++i) base::sleep_for(1ms);
    c.source->stop();
    int warnings = 0;
    for (const auto& r : logs.records())
      if (r.message == "dropping system-audio samples: unsupported or rejected format (packet layout rejected)") ++warnings;
    EXPECT_EQ(warnings, 1);
    EXPECT_FALSE(c.rx.try_recv());
  }
  {
    Capture c;
    c.audio.mix = {48000, 2, 16, 64, true};  // 64-bit floats
    ASSERT_TRUE(c.start());
    EXPECT_FALSE(c.source->take_error());
  }
}

TEST(AudioSystem, InitAndReadFailures) {
  base::log::Capture logs;
  Capture none;
  none.audio.loopback_error = "no default playback device";
  auto r = none.start();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "system audio init failed: no default playback device");
  EXPECT_FALSE(none.source->is_running());

  Capture broken;
  ASSERT_TRUE(broken.start());
  {
    std::lock_guard lock(broken.audio.m);
    broken.audio.packet_size_error = "device gone";
  }
  // The loop ends by itself: running turns false without a stop.
  for (int i = 0; i < 1000 && broken.source->is_running(); ++i) base::sleep_for(2ms);
  EXPECT_FALSE(broken.source->is_running());
  EXPECT_EQ(broken.source->take_error(), "system audio read failed: device gone");

  Capture gone;
  gone.audio.stop_error = "cannot stop";
  ASSERT_TRUE(gone.start());
  gone.rx = base::Receiver<AudioChunk>();  // the consumer leaves
  gone.add(480);
  for (int i = 0; i < 1000 && gone.source->is_running(); ++i) base::sleep_for(2ms);
  EXPECT_FALSE(gone.source->is_running());
  EXPECT_TRUE(logs.contains("system audio stop_stream failed: cannot stop"));
  // A new start joins the old thread and opens the device again.
  auto [tx, rx] = base::channel<AudioChunk>();
  ASSERT_TRUE(gone.source->start(std::move(tx)));
  EXPECT_EQ(gone.audio.loopbacks_opened.load(), 2);
}

}  // namespace
}  // namespace nelvo::audio::system
