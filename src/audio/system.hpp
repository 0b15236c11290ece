#pragma once
// The system-audio source: loopback capture of the default playback device.
// Its capture thread reads, decodes, converts and sends every packet itself.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "audio/mod.hpp"
#include "base/thread.hpp"
#include "sys/audio.hpp"

namespace nelvo::audio::system {

inline constexpr const char* kRejected = "packet layout rejected";

// Interleaved float samples of one packet: float32, or int16 / int32 scaled by
// 2^-15 / 2^-31; every other layout is refused.
base::Result<std::vector<float>> decode_packet(std::span<const uint8_t> bytes, uint16_t block_align,
                                               uint16_t bits_per_sample, bool is_float);

class SystemAudioSource final : public AudioSource {
 public:
  explicit SystemAudioSource(sys::Audio& audio);
  ~SystemAudioSource() override;
  // Blocks until the capture thread has opened the device, or failed to.
  base::Result<void> start(ChunkSender chunks) override;
  void stop() override;
  bool is_running() const override { return running_->load(); }
  std::optional<std::string> take_error() override { return errors_rx_.try_recv(); }

 private:
  sys::Audio& audio_;
  base::Sender<std::string> errors_tx_;
  base::Receiver<std::string> errors_rx_;
  std::shared_ptr<std::atomic<bool>> stop_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> running_ = std::make_shared<std::atomic<bool>>(false);
  base::Thread thread_;
};

std::unique_ptr<SystemAudioSource> new_source(sys::Audio& audio);

}  // namespace nelvo::audio::system
