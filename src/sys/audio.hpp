#pragma once
// Audio devices: the default input device for the microphone, and loopback
// capture of the default playback device for system audio.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "base/result.hpp"

namespace nelvo::sys {

enum class SampleFormat { I8, I16, I24, I32, I64, U8, U16, U24, U32, U64, F32, F64 };
// "I8" ... "F64".
const char* sample_format_name(SampleFormat format);
// Bytes per sample of the packed format.
size_t sample_bytes(SampleFormat format);

struct InputConfig {
  uint16_t channels = 0;
  uint32_t sample_rate = 0;
  SampleFormat format = SampleFormat::F32;
};

struct AudioError {
  enum class Kind { Glitch, Other };  // Glitch: a buffer underrun or overrun
  Kind kind = Kind::Other;
  std::string text;
};

// Callbacks run on the device's own capture thread.
struct InputCallbacks {
  // One captured packet: interleaved samples in the stream's format, little-endian.
  std::function<void(std::span<const uint8_t> bytes)> on_data;
  std::function<void(const AudioError& error)> on_error;
};

// Dropping a stream stops the device, ends its capture thread and releases the callbacks.
class InputStream {
 public:
  virtual ~InputStream() = default;
  virtual base::Result<void> start() = 0;
};

class InputDevice {
 public:
  virtual ~InputDevice() = default;
  virtual base::Result<InputConfig> default_config() = 0;
  // `buffer_frames`: a fixed buffer size, or the device's default.
  virtual base::Result<std::unique_ptr<InputStream>> build_stream(const InputConfig& config,
                                                                  std::optional<uint32_t> buffer_frames,
                                                                  InputCallbacks callbacks) = 0;
};

// The playback mix as loopback capture delivers it.
struct MixFormat {
  uint32_t sample_rate = 0;
  uint16_t channels = 0;
  uint16_t block_align = 0;  // bytes per frame
  uint16_t bits_per_sample = 0;
  bool is_float = false;
};

// An opened and started loopback capture, used from one thread only.
class LoopbackCapture {
 public:
  virtual ~LoopbackCapture() = default;
  virtual const MixFormat& format() const = 0;
  // Frames of the next packet; 0 when none is pending.
  virtual base::Result<uint32_t> next_packet_frames() = 0;
  struct Packet {
    uint32_t frames = 0;
    bool silent = false;  // the bytes say nothing; the packet is silence
  };
  // Copies the next packet (frames x block_align bytes) into `buffer`, which
  // holds at least the size next_packet_frames announced, and releases it.
  virtual base::Result<Packet> read_packet(std::span<uint8_t> buffer) = 0;
  virtual base::Result<void> stop() = 0;
};

class Audio {
 public:
  virtual ~Audio() = default;
  // The default recording device; an error when there is none.
  virtual base::Result<std::unique_ptr<InputDevice>> default_input() = 0;
  // Opens and starts loopback capture of the default playback device.
  virtual base::Result<std::unique_ptr<LoopbackCapture>> open_loopback() = 0;
};

// PulseAudio (also served by PipeWire).
Audio& system_audio();

}  // namespace nelvo::sys
