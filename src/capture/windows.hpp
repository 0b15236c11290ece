#pragma once
// Screen capture sessions on the desktop's capture service: a continuous
// capture of a display or a window feeding the frame pipeline, one-shot
// captures, the primary display, and capture privacy, which keeps the
// program's own windows out of its captures while any of them runs.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/result.hpp"
#include "base/thread.hpp"
#include "capture/frame_pipe.hpp"
#include "privacy.hpp"
#include "sys/screen.hpp"

namespace nelvo::capture::windows {

using frame_pipe::CapturedFrame;
using frame_pipe::EncodedFrame;

enum class SourceKind { Display, Window };

// What to capture: a monitor (its name atom) or a window, with its size when
// it was resolved (the monitor's mode, the window's frame).
struct CaptureSource {
  SourceKind kind = SourceKind::Display;
  uint64_t handle = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  bool operator==(const CaptureSource&) const = default;
};

// What captures need: the screen, and the capture-privacy state and policy
// they count themselves in. `one_frame_wait` is how long a one-shot waits.
struct CaptureDesktop {
  sys::Screen& screen;
  privacy::CapturePrivacyState& privacy;
  privacy::CapturePolicy& policy;
  std::chrono::milliseconds one_frame_wait = std::chrono::seconds(5);
};

// The monitor that holds the point (0, 0).
base::Result<CaptureSource> primary_display(sys::Screen& screen);

// A running continuous capture: the capture itself, its pipeline thread and
// that thread's stop flag. Stopping is final and happens once; dropping a
// session stops it.
class CaptureSession {
 public:
  CaptureSession(CaptureDesktop desktop, std::unique_ptr<sys::ScreenCapture> control, base::Thread pipeline,
                 std::shared_ptr<std::atomic<bool>> stop_flag);
  ~CaptureSession();
  CaptureSession(const CaptureSession&) = delete;
  CaptureSession& operator=(const CaptureSession&) = delete;

  // Stops the capture, ends the pipeline thread and capture privacy.
  void stop();
  bool is_running() const;

 private:
  CaptureDesktop desktop_;
  mutable std::mutex m_;
  std::unique_ptr<sys::ScreenCapture> control_;
  base::Thread pipeline_;
  std::shared_ptr<std::atomic<bool>> stop_flag_;
};

// Starts at most once: a second start is refused.
class WindowsCapture {
 public:
  WindowsCapture(CaptureDesktop desktop, CaptureSource source) : desktop_(desktop), source_(source) {}
  // Blocks until the capture runs or failed; `deliver` gets each encoded
  // frame on the pipeline thread.
  base::Result<std::unique_ptr<CaptureSession>> start(uint32_t fps, std::function<void(EncodedFrame)> deliver);

 private:
  CaptureDesktop desktop_;
  std::mutex m_;
  std::optional<CaptureSource> source_;
};

// One frame of the source within desktop.one_frame_wait; nothing (and no
// error) when none came.
base::Result<std::optional<CapturedFrame>> capture_one_frame(const CaptureDesktop& desktop, SourceKind kind,
                                                             uint64_t handle, uint32_t fps);

// The capture policy: every own top-level window marked for exclusion while
// protection is requested or one of our captures runs, unmarked otherwise,
// each read back. Call with the capture-privacy mutex held.
class WindowCapturePolicy final : public privacy::CapturePolicy {
 public:
  explicit WindowCapturePolicy(sys::Screen& screen) : screen_(screen) {}
  // Other programs' captures ignore the marks.
  bool supported() const override { return false; }
  privacy::CapturePolicyReport apply_capture_policy(uint64_t active_captures, bool requested, bool apply) override;

 private:
  sys::Screen& screen_;
};

// Counts one of our captures in (or out) and applies the policy; problems
// are logged.
void begin_capture_privacy(const CaptureDesktop& desktop);
void end_capture_privacy(const CaptureDesktop& desktop);

}  // namespace nelvo::capture::windows
