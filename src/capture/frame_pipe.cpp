#include "capture/frame_pipe.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "base/image.hpp"
#include "base/log.hpp"

namespace nelvo::capture::frame_pipe {
namespace {

constexpr const char* kTarget = "nelvo_lib::capture::frame_pipe";
constexpr int kQuality = 80;
constexpr uint64_t kFnvBasis = 0xcbf29ce484222325ull;
constexpr uint64_t kFnvPrime = 0x100000001b3ull;
constexpr uint64_t kSampleStep = 4096;
constexpr auto kWait = std::chrono::milliseconds(200);

// The source samples and weights of one output sample.
struct Tap {
  uint32_t left = 0;
  std::vector<float> weights;
};

std::vector<Tap> tent_taps(uint32_t n, uint32_t m) {
  std::vector<Tap> taps(m);
  const float ratio = static_cast<float>(n) / static_cast<float>(m);
  const float support = std::max(1.0f, ratio);
  for (uint32_t j = 0; j < m; ++j) {
    const float centre = (static_cast<float>(j) + 0.5f) * ratio;
    int64_t left = static_cast<int64_t>(std::floor(centre - support));
    left = std::clamp<int64_t>(left, 0, int64_t(n) - 1);
    int64_t right = static_cast<int64_t>(std::ceil(centre + support));
    right = std::clamp<int64_t>(right, left + 1, int64_t(n));
    const float middle = centre - 0.5f;
    Tap& tap = taps[j];
    tap.left = static_cast<uint32_t>(left);
    float sum = 0;
    for (int64_t i = left; i < right; ++i) {
      float w = std::max(0.0f, 1.0f - std::fabs((static_cast<float>(i) - middle) / support));
      tap.weights.push_back(w);
      sum += w;
    }
    for (float& w : tap.weights) w /= sum;
  }
  return taps;
}

uint8_t to_byte(float v) { return static_cast<uint8_t>(std::round(std::clamp(v, 0.0f, 255.0f))); }

void warn_encode_failed(uint32_t width, uint32_t height, const std::string& error) {
  LOG_WARN(kTarget, "jpeg encode failed ({}x{}): {}", width, height, error);
}

}  // namespace

bool BgraFrameView::complete() const {
  if (f_.width == 0 || f_.height == 0) return true;
  // stride x (height - 1) + 4 x width, without wrapping.
  uint64_t rows = 0, need = 0;
  if (__builtin_mul_overflow(f_.stride, uint64_t(f_.height - 1), &rows)) return false;
  if (__builtin_add_overflow(rows, uint64_t(f_.width) * 4, &need)) return false;
  return need <= f_.pixels.size();
}

std::pair<uint32_t, uint32_t> scaled_size(uint32_t width, uint32_t height, uint32_t max_width) {
  if (width <= max_width) return {width, height};
  uint64_t h = uint64_t(max_width) * height / width;
  return {max_width, static_cast<uint32_t>(std::max<uint64_t>(h, 1))};
}

RgbaImage scale_tent(const BgraFrameView& view, uint32_t width, uint32_t height) {
  const uint32_t sw = view.width(), sh = view.height();
  RgbaImage out{std::vector<uint8_t>(size_t(width) * height * 4), width, height};
  if (sw == 0 || sh == 0 || width == 0 || height == 0) return out;
  // Vertical pass: full source width, float samples.
  const auto rows = tent_taps(sh, height);
  std::vector<float> middle(size_t(sw) * height * 4);
  for (uint32_t y = 0; y < height; ++y) {
    const Tap& tap = rows[y];
    float* dst = middle.data() + size_t(y) * sw * 4;
    // Source rows one after the other, so each is read in order; a row cut
    // short goes pixel by pixel (what is missing reads as zeros).
    for (size_t k = 0; k < tap.weights.size(); ++k) {
      const uint32_t sy = tap.left + static_cast<uint32_t>(k);
      const float w = tap.weights[k];
      if (const uint8_t* src = view.row(sy)) {
        for (uint32_t x = 0; x < sw; ++x) {
          const uint8_t* p = src + size_t(x) * 4;
          float* d = dst + size_t(x) * 4;
          d[0] += static_cast<float>(p[2]) * w;
          d[1] += static_cast<float>(p[1]) * w;
          d[2] += static_cast<float>(p[0]) * w;
          d[3] += static_cast<float>(p[3]) * w;
        }
        continue;
      }
      for (uint32_t x = 0; x < sw; ++x) {
        auto p = view.rgba(x, sy);
        for (int c = 0; c < 4; ++c) dst[size_t(x) * 4 + c] += static_cast<float>(p[c]) * w;
      }
    }
  }
  // Horizontal pass into bytes.
  const auto columns = tent_taps(sw, width);
  for (uint32_t y = 0; y < height; ++y) {
    const float* src = middle.data() + size_t(y) * sw * 4;
    uint8_t* dst = out.pixels.data() + size_t(y) * width * 4;
    for (uint32_t x = 0; x < width; ++x) {
      const Tap& tap = columns[x];
      float acc[4] = {0, 0, 0, 0};
      for (size_t k = 0; k < tap.weights.size(); ++k) {
        const float* p = src + (size_t(tap.left) + k) * 4;
        const float w = tap.weights[k];
        for (int c = 0; c < 4; ++c) acc[c] += p[c] * w;
      }
      for (int c = 0; c < 4; ++c) dst[size_t(x) * 4 + c] = to_byte(acc[c]);
    }
  }
  return out;
}

std::optional<EncodedJpeg> encode_frame_jpeg(const CapturedFrame& frame, uint32_t max_width) {
  BgraFrameView view(frame);
  auto [width, height] = scaled_size(frame.width, frame.height, max_width);
  base::Result<std::string> jpeg;
  const bool empty = frame.width == 0 || frame.height == 0;
  if (empty) {
    // The encoder refuses an empty image with its own text.
    width = frame.width;
    height = frame.height;
    jpeg = base::image::encode_jpeg(frame.pixels.data(), int(width), int(height), 0, base::image::Layout::Bgrx, kQuality);
  } else if (width == frame.width && view.complete()) {
    // In place, alpha ignored.
    jpeg = base::image::encode_jpeg(frame.pixels.data(), int(width), int(height), frame.stride, base::image::Layout::Bgrx,
                                    kQuality);
  } else {
    RgbaImage image = scale_tent(view, width, height);
    jpeg = base::image::encode_jpeg(image.pixels.data(), int(width), int(height), size_t(width) * 4,
                                    base::image::Layout::Rgbx, kQuality);
  }
  if (!jpeg) {
    warn_encode_failed(width, height, jpeg.error());
    return std::nullopt;
  }
  return EncodedJpeg{std::move(*jpeg), width, height};
}

uint64_t frame_fingerprint(const CapturedFrame& frame) {
  const uint64_t length = frame.pixels.size();
  uint64_t hash = kFnvBasis;
  for (uint64_t y = 0; y < frame.height; ++y) {
    uint64_t start = 0;
    if (__builtin_mul_overflow(y, frame.stride, &start) || start >= length) break;
    const uint64_t end = std::min(length, start + uint64_t(frame.width) * 4);
    uint64_t row = kFnvBasis;
    for (uint64_t i = start; i < end; i += kSampleStep) row = (row ^ frame.pixels[i]) * kFnvPrime;
    hash = (hash ^ row) * kFnvPrime;
  }
  return hash;
}

void FrameRing::push(EncodedFrame frame) {
  total_bytes += frame.jpeg.size();
  frames.push_back(std::move(frame));
  while (frames.size() >= 2 && (frames.size() > max_frames || total_bytes > max_bytes)) {
    total_bytes -= frames.front().jpeg.size();
    frames.pop_front();
  }
}

uint64_t unix_seconds_now() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto seconds = std::chrono::floor<std::chrono::seconds>(since).count();
  return seconds > 0 ? static_cast<uint64_t>(seconds) : 0;
}

void run_frame_pipe(base::Receiver<CapturedFrame> receiver, std::shared_ptr<std::atomic<bool>> stop,
                    std::function<void(EncodedFrame)> deliver, const std::function<uint64_t()>& clock) {
  uint64_t last_fingerprint = 0;
  bool delivered = false;
  while (!stop->load()) {
    auto frame = receiver.recv_for(kWait);
    if (!frame) {
      if (receiver.is_closed()) break;
      continue;
    }
    const uint64_t fingerprint = frame_fingerprint(*frame);
    if (delivered && fingerprint == last_fingerprint) continue;
    auto encoded = encode_frame_jpeg(*frame, kPipeMaxWidth);
    if (!encoded) continue;
    deliver(EncodedFrame{std::move(encoded->jpeg), clock(), fingerprint, encoded->width, encoded->height});
    last_fingerprint = fingerprint;
    delivered = true;
  }
}

}  // namespace nelvo::capture::frame_pipe
