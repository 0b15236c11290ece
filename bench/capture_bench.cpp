// Screenshot encoding against libjpeg-turbo alone: one 1920x1080 frame
// through encode_frame_jpeg and through a bare tjCompress2 with the same
// settings (BGRX, 4:4:4, quality 80), and a 2560x1440 frame scaled to 1600
// wide and encoded, each as a ratio to the bare encode (goal for the scaled
// one: at most 3).
#include <benchmark/benchmark.h>
#include <turbojpeg.h>

#include <chrono>
#include <cstdint>
#include <vector>

#include "capture/frame_pipe.hpp"

namespace {

using nelvo::capture::frame_pipe::CapturedFrame;

// A screen-like picture: flat areas, gradients and some text-sized detail.
CapturedFrame screen_frame(uint32_t w, uint32_t h) {
  CapturedFrame f;
  f.width = w;
  f.height = h;
  f.stride = uint64_t(w) * 4;
  f.pixels.resize(f.stride * h);
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      uint8_t* p = f.pixels.data() + y * f.stride + x * 4;
      const bool detail = (x / 7 + y / 11) % 5 == 0 && y % 40 < 14;
      p[0] = detail ? 20 : uint8_t(200 + x % 40);
      p[1] = detail ? 20 : uint8_t(180 + y % 60);
      p[2] = detail ? 20 : uint8_t(x * 255 / w);
      p[3] = 255;
    }
  }
  return f;
}

double bare_encode_ns(tjhandle tj, const CapturedFrame& f) {
  unsigned char* out = nullptr;
  unsigned long size = 0;
  auto t0 = std::chrono::steady_clock::now();
  tjCompress2(tj, f.pixels.data(), int(f.width), int(f.stride), int(f.height), TJPF_BGRX, &out, &size, TJSAMP_444, 80,
              0);
  auto t1 = std::chrono::steady_clock::now();
  tjFree(out);
  return std::chrono::duration<double, std::nano>(t1 - t0).count();
}

template <class F>
double timed_ns(F&& f) {
  auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
}

void BM_CaptureEncodeAgainstBareTurbojpeg(benchmark::State& state) {
  const CapturedFrame hd = screen_frame(1920, 1080);
  const CapturedFrame qhd = screen_frame(2560, 1440);
  tjhandle tj = tjInitCompress();
  double ours = 0, bare = 0, scaled = 0;
  for (auto _ : state) {
    ours += timed_ns([&] { benchmark::DoNotOptimize(nelvo::capture::frame_pipe::encode_frame_jpeg(hd, 1920)); });
    bare += bare_encode_ns(tj, hd);
    scaled += timed_ns([&] { benchmark::DoNotOptimize(nelvo::capture::frame_pipe::encode_frame_jpeg(qhd, 1600)); });
  }
  tjDestroy(tj);
  const double n = static_cast<double>(state.iterations());
  state.counters["bare_ms"] = bare / 1e6 / n;
  state.counters["scaled_1600_ms"] = scaled / 1e6 / n;
  state.counters["encode_ratio"] = bare > 0 ? ours / bare : 0;
  state.counters["scaled_1600_ratio"] = bare > 0 ? scaled / bare : 0;
  state.counters["scaled_1600_goal"] = 3.0;
}
BENCHMARK(BM_CaptureEncodeAgainstBareTurbojpeg)->Iterations(20)->Unit(benchmark::kMillisecond);

}  // namespace
