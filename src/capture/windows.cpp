#include "capture/windows.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

#include "base/log.hpp"

namespace nelvo::capture::windows {
namespace {

constexpr const char* kTarget = "nelvo_lib::capture::windows";
constexpr size_t kFrameChannel = 2;

uint32_t frame_rate(uint32_t fps) { return std::max<uint32_t>(fps, 1); }

sys::CaptureKind sys_kind(SourceKind kind) {
  return kind == SourceKind::Display ? sys::CaptureKind::Display : sys::CaptureKind::Window;
}

// The frame handler of one capture: packs each frame and offers it to the
// channel without waiting (a full channel drops it).
class CaptureHandler final : public sys::CaptureSink {
 public:
  CaptureHandler(base::Sender<CapturedFrame> sender, std::shared_ptr<std::atomic<bool>> format_warned)
      : sender_(std::move(sender)), format_warned_(std::move(format_warned)) {}

  base::Result<void> on_frame(const sys::RawFrame& raw) override {
    std::lock_guard lock(m_);
    if (!raw.bgra) {
      if (!format_warned_->exchange(true)) {
        LOG_WARN(kTarget, "capture: unexpected X11 format depth {} — dropping frames", raw.depth);
      }
      return {};
    }
    // A new size: the frame that shows the change is not delivered.
    bool resized = last_size_ && (last_size_->first != raw.width || last_size_->second != raw.height);
    last_size_ = {raw.width, raw.height};
    if (resized) return {};
    (void)sender_.try_send(pack(raw));
    return {};
  }

  std::string on_item_closed() override { return "capture item closed"; }

 private:
  static CapturedFrame pack(const sys::RawFrame& raw) {
    CapturedFrame f;
    f.width = raw.width;
    f.height = raw.height;
    f.stride = uint64_t(raw.width) * 4;
    f.pixels.assign(f.stride * raw.height, 0);
    if (raw.pitch == f.stride) {
      std::memcpy(f.pixels.data(), raw.data, std::min<size_t>(raw.size, f.pixels.size()));
      return f;
    }
    for (uint32_t y = 0; y < raw.height; ++y) {
      uint64_t at = uint64_t(y) * raw.pitch;
      if (at >= raw.size) break;
      std::memcpy(f.pixels.data() + y * f.stride, raw.data + at, std::min<uint64_t>(f.stride, raw.size - at));
    }
    return f;
  }

  std::mutex m_;
  base::Sender<CapturedFrame> sender_;
  std::shared_ptr<std::atomic<bool>> format_warned_;
  std::optional<std::pair<uint32_t, uint32_t>> last_size_;
};

}  // namespace

base::Result<CaptureSource> primary_display(sys::Screen& screen) {
  auto monitors = screen.monitors();
  if (!monitors) return base::err("Failed to find the specified monitor.");
  for (const auto& m : *monitors) {
    bool holds = m.x <= 0 && 0 < m.x + int64_t(m.width) && m.y <= 0 && 0 < m.y + int64_t(m.height);
    if (holds) return CaptureSource{SourceKind::Display, m.handle, m.width, m.height};
  }
  return base::err("Failed to find the specified monitor.");
}

CaptureSession::CaptureSession(CaptureDesktop desktop, std::unique_ptr<sys::ScreenCapture> control,
                               base::Thread pipeline, std::shared_ptr<std::atomic<bool>> stop_flag)
    : desktop_(desktop), control_(std::move(control)), pipeline_(std::move(pipeline)), stop_flag_(std::move(stop_flag)) {}

CaptureSession::~CaptureSession() { stop(); }

void CaptureSession::stop() {
  std::unique_ptr<sys::ScreenCapture> control;
  {
    std::lock_guard lock(m_);
    control = std::move(control_);
  }
  if (!control) return;
  if (auto r = control->stop(); !r) LOG_WARN(kTarget, "capture: X11 stop failed: {}", r.error());
  // The handler goes with the control: the channel then closes.
  control.reset();
  stop_flag_->store(true);
  (void)pipeline_.join();
  end_capture_privacy(desktop_);
}

bool CaptureSession::is_running() const {
  std::lock_guard lock(m_);
  return control_ && !control_->finished();
}

base::Result<std::unique_ptr<CaptureSession>> WindowsCapture::start(uint32_t fps,
                                                                    std::function<void(EncodedFrame)> deliver) {
  std::optional<CaptureSource> source;
  {
    std::lock_guard lock(m_);
    source = std::exchange(source_, std::nullopt);
  }
  if (!source) {
    LOG_WARN(kTarget, "capture: WindowsCapture already consumed");
    return base::err("WindowsCapture already consumed");
  }
  auto [sender, receiver] = base::channel<CapturedFrame>(kFrameChannel);
  auto stop_flag = std::make_shared<std::atomic<bool>>(false);
  auto pipeline = base::Thread::spawn(
      [receiver = std::move(receiver), stop_flag, deliver = std::move(deliver)]() mutable {
        frame_pipe::run_frame_pipe(std::move(receiver), stop_flag, std::move(deliver));
      });
  if (!pipeline) return std::unexpected(pipeline.error());
  auto format_warned = std::make_shared<std::atomic<bool>>(false);
  begin_capture_privacy(desktop_);
  auto control = desktop_.screen.start_capture(sys_kind(source->kind), source->handle, frame_rate(fps),
                                               std::make_shared<CaptureHandler>(std::move(sender), format_warned));
  if (!control) {
    LOG_WARN(kTarget, "capture: X11 start failed: {}", control.error());
    stop_flag->store(true);
    (void)pipeline->join();
    end_capture_privacy(desktop_);
    return std::unexpected(control.error());
  }
  return std::make_unique<CaptureSession>(desktop_, std::move(*control), std::move(*pipeline), std::move(stop_flag));
}

base::Result<std::optional<CapturedFrame>> capture_one_frame(const CaptureDesktop& desktop, SourceKind kind,
                                                             uint64_t handle, uint32_t fps) {
  begin_capture_privacy(desktop);
  base::Result<std::optional<CapturedFrame>> out = std::optional<CapturedFrame>();
  {
    auto [sender, receiver] = base::channel<CapturedFrame>(kFrameChannel);
    auto control = desktop.screen.start_capture(
        sys_kind(kind), handle, frame_rate(fps),
        std::make_shared<CaptureHandler>(std::move(sender), std::make_shared<std::atomic<bool>>(false)));
    if (!control) {
      out = base::err("X11 start failed: " + control.error());
    } else {
      out = receiver.recv_for(desktop.one_frame_wait);
      if (auto r = (*control)->stop(); !r) LOG_WARN(kTarget, "capture: X11 oneshot stop failed: {}", r.error());
    }
  }
  end_capture_privacy(desktop);
  return out;
}

privacy::CapturePolicyReport WindowCapturePolicy::apply_capture_policy(uint64_t active_captures, bool requested,
                                                                       bool apply) {
  privacy::CapturePolicyReport report;
  report.requested = requested;
  report.required = requested || active_captures > 0;
  auto windows = screen_.own_windows();
  if (!windows) {
    report.outcome = privacy::CapturePolicyReport::Outcome::Failed;
    report.error = windows.error();
    return report;
  }
  const uint32_t wanted = report.required ? sys::kExcludeFromCapture : 0;
  for (const auto& w : *windows) {
    // The toolkit's hidden group leader is no window of the user's.
    if (w.client_leader && !w.visible) continue;
    ++report.window_count;
    bool set = !apply || screen_.set_capture_mark(w.id, wanted).has_value();
    auto read = screen_.capture_mark(w.id);
    if (!set || !read || *read != wanted) {
      ++report.failed_count;
    } else if (*read == sys::kExcludeFromCapture) {
      ++report.excluded_count;
    }
  }
  report.outcome = report.failed_count == 0 && report.window_count > 0
                       ? privacy::CapturePolicyReport::Outcome::Verified
                       : privacy::CapturePolicyReport::Outcome::Unverified;
  return report;
}

void begin_capture_privacy(const CaptureDesktop& desktop) {
  std::lock_guard lock(desktop.privacy.mutex);
  auto& count = desktop.privacy.active_captures;
  if (count < std::numeric_limits<uint64_t>::max()) ++count;
  auto report = desktop.policy.apply_capture_policy(count, desktop.privacy.requested, true);
  switch (report.outcome) {
    case privacy::CapturePolicyReport::Outcome::Failed:
      LOG_WARN(kTarget, "capture privacy: could not verify application windows ({})", report.error);
      break;
    case privacy::CapturePolicyReport::Outcome::Unverified:
      LOG_WARN(kTarget, "capture privacy: {} of {} application windows could not be verified", report.failed_count,
               report.window_count);
      break;
    case privacy::CapturePolicyReport::Outcome::Verified:
      break;
  }
}

void end_capture_privacy(const CaptureDesktop& desktop) {
  std::lock_guard lock(desktop.privacy.mutex);
  auto& count = desktop.privacy.active_captures;
  if (count > 0) --count;
  auto report = desktop.policy.apply_capture_policy(count, desktop.privacy.requested, true);
  switch (report.outcome) {
    case privacy::CapturePolicyReport::Outcome::Failed:
      LOG_WARN(kTarget, "capture privacy: could not reconcile capture end ({})", report.error);
      break;
    case privacy::CapturePolicyReport::Outcome::Unverified:
      LOG_WARN(kTarget, "capture privacy: capture end left {} of {} application windows unverified",
               report.failed_count, report.window_count);
      break;
    case privacy::CapturePolicyReport::Outcome::Verified:
      break;
  }
}

}  // namespace nelvo::capture::windows
