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

// The source samples and weights of every output sample of one pass, the
// weights of all of them in one array.
struct Taps {
  struct Span {
    uint32_t left = 0;
    uint32_t count = 0;
    size_t first = 0;  // into weights
  };
  std::vector<Span> spans;
  std::vector<float> weights;
};

Taps tent_taps(uint32_t n, uint32_t m) {
  Taps taps;
  taps.spans.resize(m);
  const float ratio = static_cast<float>(n) / static_cast<float>(m);
  const float support = std::max(1.0f, ratio);
  for (uint32_t j = 0; j < m; ++j) {
    const float centre = (static_cast<float>(j) + 0.5f) * ratio;
    int64_t left = static_cast<int64_t>(std::floor(centre - support));
    left = std::clamp<int64_t>(left, 0, int64_t(n) - 1);
    int64_t right = static_cast<int64_t>(std::ceil(centre + support));
    right = std::clamp<int64_t>(right, left + 1, int64_t(n));
    const float middle = centre - 0.5f;
    Taps::Span& span = taps.spans[j];
    span = {static_cast<uint32_t>(left), static_cast<uint32_t>(right - left), taps.weights.size()};
    float sum = 0;
    for (int64_t i = left; i < right; ++i) {
      float w = std::max(0.0f, 1.0f - std::fabs((static_cast<float>(i) - middle) / support));
      taps.weights.push_back(w);
      sum += w;
    }
    for (size_t k = span.first; k < taps.weights.size(); ++k) taps.weights[k] /= sum;
  }
  return taps;
}

// One source row's bytes times a weight, added to the row of sums (the
// first row starts them from zero).
void add_row(float* sums, const uint8_t* bytes, size_t count, float w, bool first) {
  if (first) {
    for (size_t i = 0; i < count; ++i) sums[i] = 0.0f + static_cast<float>(bytes[i]) * w;
  } else {
    for (size_t i = 0; i < count; ++i) sums[i] += static_cast<float>(bytes[i]) * w;
  }
}

// Rounded half away from zero and clamped to 0 ... 255, as std::round of
// the clamped value, but inline and branch-free so a row of them vectorises;
// the sums it takes stay within 0 ... 255 give or take rounding.
uint8_t to_byte(float v) {
  auto whole = static_cast<int32_t>(v);
  whole += v - static_cast<float>(whole) >= 0.5f;
  return static_cast<uint8_t>(std::clamp(whole, 0, 255));
}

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
  const Taps rows = tent_taps(sh, height);
  const Taps columns = tent_taps(sw, width);
  // Both passes run an output row at a time through one row of float sums
  // and one of results, kept in the frame's B, G, R, A order so the vertical
  // pass is one flat loop; the bytes come out as R, G, B, A.
  const size_t row_size = size_t(sw) * 4;
  std::vector<float> sums(row_size), line(size_t(width) * 4);
  std::vector<uint8_t> patched;  // a row cut short: what is missing reads as zeros
  for (uint32_t y = 0; y < height; ++y) {
    const Taps::Span& span = rows.spans[y];
    for (uint32_t k = 0; k < span.count; ++k) {
      const uint32_t sy = span.left + k;
      const uint8_t* src = view.row(sy);
      if (!src) {
        patched.resize(row_size);
        for (uint32_t x = 0; x < sw; ++x) {
          auto p = view.rgba(x, sy);
          uint8_t* d = patched.data() + size_t(x) * 4;
          d[0] = p[2], d[1] = p[1], d[2] = p[0], d[3] = p[3];
        }
        src = patched.data();
      }
      add_row(sums.data(), src, row_size, rows.weights[span.first + k], k == 0);
    }
    for (uint32_t x = 0; x < width; ++x) {
      const Taps::Span& col = columns.spans[x];
      const float* p = sums.data() + size_t(col.left) * 4;
      const float* w = columns.weights.data() + col.first;
      float acc[4] = {0, 0, 0, 0};
      for (size_t k = 0; k < col.count; ++k) {
        for (size_t c = 0; c < 4; ++c) acc[c] += p[k * 4 + c] * w[k];
      }
      std::copy_n(acc, 4, line.data() + size_t(x) * 4);
    }
    uint8_t* dst = out.pixels.data() + size_t(y) * width * 4;
    for (size_t x = 0; x < width; ++x) {
      const float* p = line.data() + x * 4;
      uint8_t* d = dst + x * 4;
      d[0] = to_byte(p[2]), d[1] = to_byte(p[1]), d[2] = to_byte(p[0]), d[3] = to_byte(p[3]);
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
