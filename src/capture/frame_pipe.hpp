#pragma once
// Frames to JPEG: the one encoder every screenshot goes through (scaled down
// to a width limit by a tent filter), the sampled fingerprint that tells an
// unchanged screen, the pipeline thread of a continuous capture and the ring
// of recent screenshots it fills.
#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/runtime.hpp"

namespace nelvo::capture::frame_pipe {

// One raw frame: 4 bytes a pixel in the order B, G, R, A, `stride` bytes
// from one row to the next (the capture session packs rows, but every reader
// here honours the field).
struct CapturedFrame {
  std::vector<uint8_t> pixels;
  uint64_t stride = 0;
  uint32_t width = 0;
  uint32_t height = 0;
};

// A read-only view of a frame as RGBA; a pixel that lies outside the buffer
// (a frame that breaks its size invariant) reads as zeros.
class BgraFrameView {
 public:
  explicit BgraFrameView(const CapturedFrame& frame) : f_(frame) {}
  uint32_t width() const { return f_.width; }
  uint32_t height() const { return f_.height; }
  // stride x (height - 1) + 4 x width bytes are there.
  bool complete() const;
  std::array<uint8_t, 4> rgba(uint32_t x, uint32_t y) const {
    uint64_t i = uint64_t(y) * f_.stride + uint64_t(x) * 4;
    if (i + 4 > f_.pixels.size() || i + 4 < i) return {0, 0, 0, 0};
    const uint8_t* p = f_.pixels.data() + i;
    return {p[2], p[1], p[0], p[3]};
  }
  // Row y's width x 4 bytes, or nothing when they are not all there.
  const uint8_t* row(uint32_t y) const {
    uint64_t start = uint64_t(y) * f_.stride, need = uint64_t(f_.width) * 4;
    if (start > f_.pixels.size() || need > f_.pixels.size() - start) return nullptr;
    return f_.pixels.data() + start;
  }

 private:
  const CapturedFrame& f_;
};

// Packed RGBA rows.
struct RgbaImage {
  std::vector<uint8_t> pixels;
  uint32_t width = 0;
  uint32_t height = 0;
};

// The size a frame is encoded at: its own when it fits, else `max_width`
// wide with the height in proportion (at least 1).
std::pair<uint32_t, uint32_t> scaled_size(uint32_t width, uint32_t height, uint32_t max_width);
// The separable tent filter, the vertical pass first.
RgbaImage scale_tent(const BgraFrameView& view, uint32_t width, uint32_t height);

struct EncodedJpeg {
  std::string jpeg;
  uint32_t width = 0;
  uint32_t height = 0;
};

// The frame as a JPEG at most `max_width` wide (quality 80, 4:4:4); nothing,
// with a warning, when the encoder refuses it.
std::optional<EncodedJpeg> encode_frame_jpeg(const CapturedFrame& frame, uint32_t max_width);

// FNV-1a over one byte in every 4096 of each row.
uint64_t frame_fingerprint(const CapturedFrame& frame);

struct EncodedFrame {
  std::string jpeg;
  uint64_t captured_at = 0;  // Unix seconds
  uint64_t fingerprint = 0;  // 0 for one-shot screenshots
  uint32_t width = 0;
  uint32_t height = 0;
};

// Recent screenshots, oldest first; used under the lock that holds it.
struct FrameRing {
  std::deque<EncodedFrame> frames;
  uint64_t max_frames = 120;
  uint64_t max_bytes = 67'108'864;
  uint64_t total_bytes = 0;
  // Appends and evicts the oldest while more than one frame is held and the
  // ring is over either bound; the newest frame always stays.
  void push(EncodedFrame frame);
};

// Whole Unix seconds of the system clock; 0 before 1970.
uint64_t unix_seconds_now();

// The pipeline thread's body: frames from the channel, unchanged ones
// skipped, the rest encoded at most 1600 pixels wide and handed to `deliver`,
// until `stop` is set (noticed within 200 ms) or the channel closes.
void run_frame_pipe(base::Receiver<CapturedFrame> receiver, std::shared_ptr<std::atomic<bool>> stop,
                    std::function<void(EncodedFrame)> deliver,
                    const std::function<uint64_t()>& clock = unix_seconds_now);

inline constexpr uint32_t kPipeMaxWidth = 1600;

}  // namespace nelvo::capture::frame_pipe
