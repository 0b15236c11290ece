#include "capture/frame_pipe.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <thread>

#include "base/image.hpp"
#include "base/log.hpp"

namespace nelvo::capture::frame_pipe {
namespace {

// A frame of one colour in B, G, R, A order; rows `pad` bytes longer.
CapturedFrame solid(uint32_t w, uint32_t h, uint8_t b, uint8_t g, uint8_t r, uint8_t a = 0xff, uint64_t pad = 0) {
  CapturedFrame f;
  f.width = w;
  f.height = h;
  f.stride = uint64_t(w) * 4 + pad;
  f.pixels.assign(f.stride * h, 0x77);
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      uint8_t* p = f.pixels.data() + y * f.stride + x * 4;
      p[0] = b, p[1] = g, p[2] = r, p[3] = a;
    }
  }
  return f;
}

TEST(FramePipeScale, SizesOnlyShrinkWhenWiderThanTheLimit) {
  struct Case {
    uint32_t w, h, max, want_w, want_h;
  };
  for (const Case& c : {Case{1600, 900, 1600, 1600, 900}, Case{3840, 2160, 1600, 1600, 900},
                        Case{3840, 2160, 3840, 3840, 2160}, Case{4000, 1, 1600, 1600, 1},
                        Case{1000, 700, 480, 480, 336}, Case{5, 5, 1, 1, 1}}) {
    auto [w, h] = scaled_size(c.w, c.h, c.max);
    EXPECT_EQ(w, c.want_w) << c.w << "x" << c.h << " at " << c.max;
    EXPECT_EQ(h, c.want_h) << c.w << "x" << c.h << " at " << c.max;
  }
}

TEST(FramePipeScale, TentAveragesNeighboursAndKeepsFlatAreas) {
  // Left half black, right half white: the middle column blends, the edges stay.
  CapturedFrame f = solid(8, 2, 0, 0, 0);
  for (uint32_t y = 0; y < 2; ++y) {
    for (uint32_t x = 4; x < 8; ++x) std::fill_n(f.pixels.data() + y * f.stride + x * 4, 3, uint8_t(255));
  }
  RgbaImage out = scale_tent(BgraFrameView(f), 4, 1);
  ASSERT_EQ(out.pixels.size(), 16u);
  EXPECT_EQ(out.pixels[0], 0);
  EXPECT_EQ(out.pixels[12], 255);
  EXPECT_GT(out.pixels[4], 0);
  EXPECT_LT(out.pixels[8], 255);
  RgbaImage flat = scale_tent(BgraFrameView(solid(9, 7, 10, 20, 30)), 4, 3);
  for (size_t i = 0; i < flat.pixels.size(); i += 4) {
    EXPECT_EQ(flat.pixels[i], 30);
    EXPECT_EQ(flat.pixels[i + 1], 20);
    EXPECT_EQ(flat.pixels[i + 2], 10);
  }
}

// The filter as plainly as it is defined: a float image of the full source
// width after the vertical pass, then the horizontal pass, channel by channel.
RgbaImage plain_scale(const BgraFrameView& view, uint32_t width, uint32_t height) {
  struct Tap {
    uint32_t left;
    std::vector<float> weights;
  };
  auto taps = [](uint32_t n, uint32_t m) {
    std::vector<Tap> out(m);
    const float ratio = static_cast<float>(n) / static_cast<float>(m);
    const float support = std::max(1.0f, ratio);
    for (uint32_t j = 0; j < m; ++j) {
      const float centre = (static_cast<float>(j) + 0.5f) * ratio;
      int64_t left = std::clamp<int64_t>(static_cast<int64_t>(std::floor(centre - support)), 0, int64_t(n) - 1);
      int64_t right = std::clamp<int64_t>(static_cast<int64_t>(std::ceil(centre + support)), left + 1, int64_t(n));
      out[j].left = static_cast<uint32_t>(left);
      float sum = 0;
      for (int64_t i = left; i < right; ++i) {
        out[j].weights.push_back(std::max(0.0f, 1.0f - std::fabs((static_cast<float>(i) - (centre - 0.5f)) / support)));
        sum += out[j].weights.back();
      }
      for (float& w : out[j].weights) w /= sum;
    }
    return out;
  };
  const uint32_t sw = view.width();
  std::vector<float> middle(size_t(sw) * height * 4);
  const auto rows = taps(view.height(), height);
  for (uint32_t y = 0; y < height; ++y) {
    for (size_t k = 0; k < rows[y].weights.size(); ++k) {
      for (uint32_t x = 0; x < sw; ++x) {
        auto p = view.rgba(x, rows[y].left + static_cast<uint32_t>(k));
        for (int c = 0; c < 4; ++c) middle[(size_t(y) * sw + x) * 4 + c] += static_cast<float>(p[c]) * rows[y].weights[k];
      }
    }
  }
  RgbaImage out{std::vector<uint8_t>(size_t(width) * height * 4), width, height};
  const auto columns = taps(sw, width);
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      for (int c = 0; c < 4; ++c) {
        float acc = 0;
        for (size_t k = 0; k < columns[x].weights.size(); ++k) {
          acc += middle[(size_t(y) * sw + columns[x].left + k) * 4 + c] * columns[x].weights[k];
        }
        out.pixels[(size_t(y) * width + x) * 4 + c] = static_cast<uint8_t>(std::round(std::clamp(acc, 0.0f, 255.0f)));
      }
    }
  }
  return out;
}

// Screen-like content: flat runs, gradients, text-sized detail and noise.
CapturedFrame screen(uint32_t w, uint32_t h, uint64_t pad = 0) {
  CapturedFrame f = solid(w, h, 0, 0, 0, 0, pad);
  uint32_t s = w * 31 + h;
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      uint8_t* p = f.pixels.data() + y * f.stride + x * 4;
      s = s * 1664525u + 1013904223u;
      const bool detail = (x / 7 + y / 11) % 5 == 0 && y % 40 < 14;
      p[0] = detail ? uint8_t(s >> 24) : uint8_t(200 + x % 40);
      p[1] = detail ? 20 : uint8_t(180 + y % 60);
      p[2] = uint8_t(x * 255 / w);
      p[3] = uint8_t(s >> 16);
    }
  }
  return f;
}

TEST(FramePipeScale, RowAtATimeKeepsEveryByte) {
  struct Case {
    uint32_t w, h, to;
    uint64_t pad;
    size_t cut;  // bytes missing from the end of the buffer
  } cases[] = {
      {2560, 1440, 1600, 0, 0},
      {3840, 2160, 1600, 0, 0},
      {1999, 777, 1600, 12, 0},  // odd width, padded rows
      {1921, 1081, 1600, 0, 6 * 4 + 2},  // the last row is short
      {1000, 3, 480, 0, 1000 * 4 + 7},  // the last row is missing and the one before it short
      {4000, 1, 1600, 0, 0},
  };
  for (const auto& c : cases) {
    CapturedFrame f = screen(c.w, c.h, c.pad);
    f.pixels.resize(f.pixels.size() - c.pad - c.cut);
    auto [w, h] = scaled_size(c.w, c.h, c.to);
    RgbaImage fast = scale_tent(BgraFrameView(f), w, h);
    RgbaImage plain = plain_scale(BgraFrameView(f), w, h);
    ASSERT_EQ(fast.pixels.size(), plain.pixels.size());
    EXPECT_TRUE(fast.pixels == plain.pixels) << c.w << "x" << c.h << " to " << c.to << ", first difference at byte "
                                             << std::mismatch(fast.pixels.begin(), fast.pixels.end(), plain.pixels.begin()).first -
                                                    fast.pixels.begin();
  }
}

TEST(FramePipeView, HonoursStrideAndNeverReadsOutside) {
  CapturedFrame f = solid(2, 2, 1, 2, 3, 4, 8);
  BgraFrameView view(f);
  EXPECT_TRUE(view.complete());
  EXPECT_EQ(view.rgba(1, 1), (std::array<uint8_t, 4>{3, 2, 1, 4}));
  f.pixels.resize(f.stride + 2);  // the second row is cut short
  EXPECT_FALSE(view.complete());
  EXPECT_EQ(view.rgba(0, 1), (std::array<uint8_t, 4>{0, 0, 0, 0}));
  EXPECT_EQ(view.rgba(1, 0), (std::array<uint8_t, 4>{3, 2, 1, 4}));
}

TEST(FramePipeEncode, ColourComesBackAndAlphaIsIgnored) {
  for (uint8_t alpha : {uint8_t(0), uint8_t(255)}) {
    auto jpeg = encode_frame_jpeg(solid(32, 16, 10, 20, 30, alpha), 1600);
    ASSERT_TRUE(jpeg);
    EXPECT_EQ(jpeg->width, 32u);
    EXPECT_EQ(jpeg->height, 16u);
    auto rgb = base::image::decode_jpeg_rgb(jpeg->jpeg);
    ASSERT_TRUE(rgb);
    EXPECT_NEAR(rgb->rgb[0], 30, 3);
    EXPECT_NEAR(rgb->rgb[1], 20, 3);
    EXPECT_NEAR(rgb->rgb[2], 10, 3);
  }
}

TEST(FramePipeEncode, PaddedRowsEncodeLikePackedOnesAndWideFramesShrink) {
  auto packed = encode_frame_jpeg(solid(40, 10, 50, 100, 150), 1600);
  auto padded = encode_frame_jpeg(solid(40, 10, 50, 100, 150, 255, 24), 1600);
  ASSERT_TRUE(packed && padded);
  EXPECT_EQ(packed->jpeg, padded->jpeg);

  auto shrunk = encode_frame_jpeg(solid(3840, 20, 50, 100, 150), 1600);
  ASSERT_TRUE(shrunk);
  EXPECT_EQ(shrunk->width, 1600u);
  EXPECT_EQ(shrunk->height, 8u);
  auto size = base::image::jpeg_size(shrunk->jpeg);
  ASSERT_TRUE(size);
  EXPECT_EQ(size->width, 1600);
}

TEST(FramePipeEncode, AnEmptyFrameWarnsAndGivesNothing) {
  base::log::Capture logs;
  CapturedFrame empty;
  empty.width = 0;
  empty.height = 5;
  EXPECT_FALSE(encode_frame_jpeg(empty, 1600));
  EXPECT_TRUE(logs.contains("jpeg encode failed (0x5): ")) << "no warning";
}

TEST(FramePipeFingerprint, SamplesOneByteIn4096OfEachRow) {
  CapturedFrame f = solid(2048, 3, 1, 2, 3);  // 8192 bytes a row: offsets 0 and 4096 sampled
  const uint64_t base = frame_fingerprint(f);
  CapturedFrame unsampled = f;
  unsampled.pixels[f.stride + 5] ^= 0xff;
  EXPECT_EQ(frame_fingerprint(unsampled), base);
  CapturedFrame sampled = f;
  sampled.pixels[f.stride + 4096] ^= 0xff;
  EXPECT_NE(frame_fingerprint(sampled), base);
  CapturedFrame first = f;
  first.pixels[2 * f.stride] ^= 0xff;
  EXPECT_NE(frame_fingerprint(first), base);
}

EncodedFrame frame_of(size_t bytes, uint64_t at = 0) {
  EncodedFrame f;
  f.jpeg.assign(bytes, 'j');
  f.captured_at = at;
  return f;
}

TEST(FramePipeRing, EvictsTheOldestWhileOverEitherBound) {
  FrameRing ring;
  for (uint64_t i = 0; i < 121; ++i) ring.push(frame_of(10, i));
  EXPECT_EQ(ring.frames.size(), 120u);
  EXPECT_EQ(ring.frames.front().captured_at, 1u);
  EXPECT_EQ(ring.total_bytes, 1200u);

  FrameRing bytes;
  bytes.max_bytes = 100;
  for (uint64_t i = 0; i < 4; ++i) bytes.push(frame_of(40, i));
  EXPECT_EQ(bytes.frames.size(), 2u);
  EXPECT_EQ(bytes.total_bytes, 80u);
  EXPECT_EQ(bytes.frames.front().captured_at, 2u);

  FrameRing alone;
  alone.push(frame_of(10));
  alone.push(frame_of(70u << 20, 9));
  ASSERT_EQ(alone.frames.size(), 1u);
  EXPECT_EQ(alone.frames.front().captured_at, 9u);
  EXPECT_EQ(alone.total_bytes, 70u << 20);
}

// The pipe on its own thread over a channel the test feeds.
struct Pipe {
  base::Sender<CapturedFrame> sender;
  base::Receiver<EncodedFrame> delivered;
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  std::thread thread;

  Pipe() {
    auto [tx, rx] = base::channel<CapturedFrame>(2);
    auto [out_tx, out_rx] = base::channel<EncodedFrame>();
    sender = std::move(tx);
    delivered = std::move(out_rx);
    thread = std::thread([rx = std::move(rx), out = std::move(out_tx), stop = stop]() mutable {
      run_frame_pipe(std::move(rx), stop, [&out](EncodedFrame f) { (void)out.try_send(std::move(f)); },
                     [] { return uint64_t(1234); });
    });
  }
  ~Pipe() {
    stop->store(true);
    if (thread.joinable()) thread.join();
  }
  void send(CapturedFrame f) { ASSERT_TRUE(sender.send(std::move(f))); }
  std::optional<EncodedFrame> next() { return delivered.recv_for(std::chrono::seconds(5)); }
};

TEST(FramePipeRun, SkipsRepeatsRetriesFailuresAndEndsWithItsChannel) {
  Pipe pipe;
  pipe.send(solid(16, 16, 1, 2, 3));
  auto first = pipe.next();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->captured_at, 1234u);
  EXPECT_EQ(first->fingerprint, frame_fingerprint(solid(16, 16, 1, 2, 3)));
  pipe.send(solid(16, 16, 1, 2, 3));  // unchanged: skipped
  pipe.send(solid(16, 16, 9, 9, 9));
  auto second = pipe.next();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->fingerprint, frame_fingerprint(solid(16, 16, 9, 9, 9)));

  // A frame the encoder refuses is not remembered: the same picture again is encoded.
  CapturedFrame broken;
  broken.height = 4;
  pipe.send(broken);
  pipe.send(broken);
  pipe.send(solid(16, 16, 1, 2, 3));
  auto third = pipe.next();
  ASSERT_TRUE(third);
  EXPECT_EQ(third->fingerprint, frame_fingerprint(solid(16, 16, 1, 2, 3)));

  pipe.sender = {};  // the capture went: the pipe ends without the stop flag
  pipe.thread.join();
  EXPECT_FALSE(pipe.delivered.recv_for(std::chrono::milliseconds(0)));
}

TEST(FramePipeRun, TheStopFlagEndsAnIdlePipe) {
  Pipe pipe;
  pipe.stop->store(true);
  pipe.thread.join();  // returns within one 200 ms wait
  EXPECT_FALSE(pipe.delivered.recv_for(std::chrono::milliseconds(0)));
}

}  // namespace
}  // namespace nelvo::capture::frame_pipe
