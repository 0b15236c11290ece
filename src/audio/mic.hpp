#pragma once
// The microphone source: the default recording device, captured on the device
// layer's thread into a bounded queue of 64 float buffers, converted to 16 kHz
// mono chunks on a converter thread.
#include <atomic>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "audio/mod.hpp"
#include "base/thread.hpp"
#include "sys/audio.hpp"

namespace nelvo::audio::mic {

inline constexpr size_t kCaptureQueue = 64;
inline constexpr uint32_t kBufferFrames = 2048;

std::string input_config_error(const std::string& text);
std::string stream_build_error(const std::string& text);
std::string stream_start_error(const std::string& text);

// The float samples of one packet in F32, I16 or U16; nothing for another format.
std::optional<std::vector<float>> to_float(sys::SampleFormat format, std::span<const uint8_t> bytes);

// Puts one chunk on the capture queue without waiting; a full queue drops it
// with a warning, a closed one silently.
void forward_chunk(base::Sender<CaptureChunk>& queue, CaptureChunk chunk);
void on_stream_error(base::Sender<std::string>& errors, const sys::AudioError& error);

base::Result<std::unique_ptr<sys::InputStream>> build_input_stream(sys::InputDevice& device,
                                                                   const sys::InputConfig& config,
                                                                   std::optional<uint32_t> buffer_frames,
                                                                   base::Sender<CaptureChunk> capture,
                                                                   base::Sender<std::string> errors);

class MicrophoneSource final : public AudioSource {
 public:
  explicit MicrophoneSource(sys::Audio& audio);
  ~MicrophoneSource() override;
  base::Result<void> start(ChunkSender chunks) override;
  void stop() override;
  bool is_running() const override { return running_->load(); }
  std::optional<std::string> take_error() override { return errors_rx_.try_recv(); }

 private:
  sys::Audio& audio_;
  base::Sender<std::string> errors_tx_;
  base::Receiver<std::string> errors_rx_;
  std::unique_ptr<sys::InputStream> stream_;
  std::optional<base::Sender<CaptureChunk>> capture_;
  std::shared_ptr<std::atomic<bool>> running_ = std::make_shared<std::atomic<bool>>(false);
  base::Thread converter_;
};

std::unique_ptr<MicrophoneSource> new_source(sys::Audio& audio);

}  // namespace nelvo::audio::mic
