#pragma once
// A scripted audio device layer: every failure point and format field can be
// set, and tests feed the microphone's packets and the loopback's packets.
#include <atomic>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "sys/audio.hpp"

namespace nelvo::sys::fake {

struct FakeLoopbackPacket {
  uint32_t frames = 0;
  bool silent = false;
  std::vector<uint8_t> bytes;  // frames x block_align
};

class FakeAudio final : public Audio {
 public:
  std::mutex m;
  // Microphone script.
  std::optional<std::string> no_input;  // default_input fails with this text
  std::optional<std::string> config_error;
  InputConfig config{1, 48000, SampleFormat::F32};
  // One entry per build attempt, in order: an error text, or nothing to succeed.
  std::deque<std::optional<std::string>> build_results;
  std::optional<std::string> start_error;
  std::vector<std::optional<uint32_t>> built_buffers;  // buffer sizes asked for
  int streams_dropped = 0;

  // Loopback script.
  std::optional<std::string> loopback_error;
  MixFormat mix{48000, 2, 8, 32, true};
  std::deque<FakeLoopbackPacket> packets;
  std::optional<std::string> packet_size_error;
  std::optional<std::string> read_error;
  std::optional<std::string> stop_error;
  std::atomic<int> empty_polls{0};
  std::atomic<int> loopbacks_opened{0};
  std::atomic<bool> loopback_stopped{false};

  // Delivers one packet to the running microphone stream, as its capture
  // thread would; false when no stream runs.
  bool push_input(std::span<const uint8_t> bytes) {
    std::lock_guard lock(stream_m_);
    if (!live_) return false;
    live_->on_data(bytes);
    return true;
  }
  bool fail_input(const AudioError& error) {
    std::lock_guard lock(stream_m_);
    if (!live_) return false;
    live_->on_error(error);
    return true;
  }
  void add_packet(FakeLoopbackPacket p) {
    std::lock_guard lock(m);
    packets.push_back(std::move(p));
  }

  base::Result<std::unique_ptr<InputDevice>> default_input() override {
    std::lock_guard lock(m);
    if (no_input) return base::err(*no_input);
    return std::unique_ptr<InputDevice>(std::make_unique<Device>(*this));
  }

  base::Result<std::unique_ptr<LoopbackCapture>> open_loopback() override {
    std::lock_guard lock(m);
    if (loopback_error) return base::err(*loopback_error);
    ++loopbacks_opened;
    loopback_stopped = false;
    return std::unique_ptr<LoopbackCapture>(std::make_unique<Loopback>(*this));
  }

 private:
  struct Stream final : InputStream {
    Stream(FakeAudio& a, InputCallbacks cb) : audio(a), callbacks(std::move(cb)) {}
    ~Stream() override {
      std::lock_guard lock(audio.stream_m_);
      if (audio.live_ == &callbacks) audio.live_ = nullptr;
      std::lock_guard l2(audio.m);
      ++audio.streams_dropped;
    }
    base::Result<void> start() override {
      {
        std::lock_guard lock(audio.m);
        if (audio.start_error) return base::err(*audio.start_error);
      }
      std::lock_guard lock(audio.stream_m_);
      audio.live_ = &callbacks;
      return {};
    }
    FakeAudio& audio;
    InputCallbacks callbacks;
  };

  struct Device final : InputDevice {
    explicit Device(FakeAudio& a) : audio(a) {}
    base::Result<InputConfig> default_config() override {
      std::lock_guard lock(audio.m);
      if (audio.config_error) return base::err(*audio.config_error);
      return audio.config;
    }
    base::Result<std::unique_ptr<InputStream>> build_stream(const InputConfig&, std::optional<uint32_t> frames,
                                                            InputCallbacks callbacks) override {
      std::lock_guard lock(audio.m);
      audio.built_buffers.push_back(frames);
      if (!audio.build_results.empty()) {
        auto r = audio.build_results.front();
        audio.build_results.pop_front();
        if (r) return base::err(*r);
      }
      return std::unique_ptr<InputStream>(std::make_unique<Stream>(audio, std::move(callbacks)));
    }
    FakeAudio& audio;
  };

  struct Loopback final : LoopbackCapture {
    explicit Loopback(FakeAudio& a) : audio(a), mix(a.mix) {}
    const MixFormat& format() const override { return mix; }
    base::Result<uint32_t> next_packet_frames() override {
      std::lock_guard lock(audio.m);
      if (audio.packet_size_error) return base::err(*audio.packet_size_error);
      if (audio.packets.empty()) {
        ++audio.empty_polls;
        return 0u;
      }
      return audio.packets.front().frames;
    }
    base::Result<Packet> read_packet(std::span<uint8_t> buffer) override {
      std::lock_guard lock(audio.m);
      if (audio.read_error) return base::err(*audio.read_error);
      if (audio.packets.empty()) return Packet{};
      auto p = std::move(audio.packets.front());
      audio.packets.pop_front();
      if (!p.bytes.empty() && !buffer.empty()) std::memcpy(buffer.data(), p.bytes.data(), std::min(buffer.size(), p.bytes.size()));
      return Packet{p.frames, p.silent};
    }
    base::Result<void> stop() override {
      std::lock_guard lock(audio.m);
      audio.loopback_stopped = true;
      if (audio.stop_error) return base::err(*audio.stop_error);
      return {};
    }
    FakeAudio& audio;
    MixFormat mix;
  };

  std::mutex stream_m_;
  InputCallbacks* live_ = nullptr;
};

}  // namespace nelvo::sys::fake
