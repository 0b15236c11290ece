#pragma once
// A scripted screen: windows, monitors and the pointer held in memory,
// failures on demand, captures whose frames the test pushes (any pitch or
// format) or withholds, closed items, and the capture marks of own windows.
#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "sys/screen.hpp"

namespace nelvo::sys::fake {

struct FakeWindow {
  WindowInfo info;
  std::string title;
  std::optional<std::string> process;
  bool title_unreadable = false;
};

// Bytes of a frame the test pushes, kept alive while the sink reads them.
struct FakeFrame {
  std::vector<uint8_t> bytes;
  uint64_t pitch = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t depth = 24;
  bool bgra = true;

  // A frame of one colour; rows `pad` bytes longer than the pixels.
  static FakeFrame solid(uint32_t width, uint32_t height, uint8_t b, uint8_t g, uint8_t r, uint64_t pad = 0) {
    FakeFrame f;
    f.width = width;
    f.height = height;
    f.pitch = uint64_t(width) * 4 + pad;
    f.bytes.assign(f.pitch * height, 0xee);
    for (uint32_t y = 0; y < height; ++y) {
      for (uint32_t x = 0; x < width; ++x) {
        uint8_t* p = f.bytes.data() + y * f.pitch + x * 4;
        p[0] = b, p[1] = g, p[2] = r, p[3] = 0xff;
      }
    }
    return f;
  }
  RawFrame raw() const { return {bytes.data(), bytes.size(), pitch, width, height, depth, bgra}; }
};

// One capture the fake started; the test drives it.
class FakeCaptureRun final : public ScreenCapture {
 public:
  FakeCaptureRun(CaptureKind kind, uint64_t handle, uint32_t fps, std::shared_ptr<CaptureSink> sink)
      : kind(kind), handle(handle), fps(fps), sink_(std::move(sink)) {}

  // Hands the frame to the sink as the capture thread would; false once ended.
  bool push(const FakeFrame& frame) {
    std::lock_guard lock(m_);
    if (finished_) return false;
    if (auto r = sink_->on_frame(frame.raw()); !r) {
      error_ = r.error();
      finished_ = true;
    }
    return true;
  }
  // The window closed or the monitor went away.
  void close_item() {
    std::lock_guard lock(m_);
    if (finished_) return;
    error_ = sink_->on_item_closed();
    finished_ = true;
  }
  // The error the next stop reports.
  void fail_stop(std::string error) {
    std::lock_guard lock(m_);
    error_ = std::move(error);
  }

  base::Result<void> stop() override {
    std::lock_guard lock(m_);
    ++stops;
    if (stopped_) return {};
    stopped_ = finished_ = true;
    if (error_) return base::err(*error_);
    return {};
  }
  bool finished() const override {
    std::lock_guard lock(m_);
    return finished_;
  }
  bool stopped() const {
    std::lock_guard lock(m_);
    return stopped_;
  }

  const CaptureKind kind;
  const uint64_t handle;
  const uint32_t fps;
  std::atomic<int> stops{0};

 private:
  mutable std::mutex m_;
  std::shared_ptr<CaptureSink> sink_;
  bool finished_ = false;
  bool stopped_ = false;
  std::optional<std::string> error_;
};

class FakeScreen : public Screen {
 public:
  // Scripted state; change it under lock() while other threads may read it.
  std::vector<FakeWindow> windows_top_first;
  std::string fail;  // listing fails with it
  std::vector<WindowId> activated;
  std::vector<WindowId> refuse_activation;
  std::optional<WindowId> last_foreign;  // what following the active window found

  std::vector<MonitorInfo> monitor_list;
  std::string fail_monitors;
  std::map<uint64_t, base::Result<std::string>> friendly_names;  // absent: no name
  std::optional<CursorPosition> cursor;

  std::string fail_start;  // every capture start fails with it
  // Pushed at once into every capture of that handle as it starts.
  std::map<uint64_t, FakeFrame> frame_on_start;

  std::vector<OwnWindow> own;
  std::string fail_own;
  std::map<WindowId, uint32_t> marks;
  std::set<WindowId> refuse_mark;   // setting fails
  std::set<WindowId> ignore_mark;   // setting works, the window keeps 0
  std::set<WindowId> unreadable_mark;

  std::unique_lock<std::mutex> lock() { return std::unique_lock(m_); }

  base::Result<std::vector<WindowInfo>> windows() override {
    std::lock_guard lock(m_);
    if (!fail.empty()) return base::err(fail);
    std::vector<WindowInfo> out;
    for (const auto& w : windows_top_first) out.push_back(w.info);
    return out;
  }
  base::Result<std::string> window_title(WindowId id) override {
    std::lock_guard lock(m_);
    const FakeWindow* w = find(id);
    if (!w || w->title_unreadable) return base::err("the window title could not be read: BadWindow");
    return w->title;
  }
  std::optional<std::string> window_process_name(WindowId id) override {
    std::lock_guard lock(m_);
    const FakeWindow* w = find(id);
    return w ? w->process : std::nullopt;
  }
  base::Result<void> activate_window(WindowId id) override {
    std::lock_guard lock(m_);
    for (WindowId r : refuse_activation) {
      if (r == id) return base::err("the window did not take the keyboard focus");
    }
    activated.push_back(id);
    return {};
  }
  void follow_active_window() override {}
  std::optional<WindowId> last_active_foreign() override {
    std::lock_guard lock(m_);
    return last_foreign;
  }

  base::Result<std::vector<MonitorInfo>> monitors() override {
    std::lock_guard lock(m_);
    if (!fail_monitors.empty()) return base::err(fail_monitors);
    return monitor_list;
  }
  base::Result<std::string> monitor_friendly_name(uint64_t handle) override {
    std::lock_guard lock(m_);
    auto it = friendly_names.find(handle);
    if (it == friendly_names.end()) return base::err("the monitor reports no name");
    return it->second;
  }
  base::Result<CursorPosition> cursor_position() override {
    std::lock_guard lock(m_);
    if (!cursor) return base::err("the pointer could not be read");
    return *cursor;
  }

  base::Result<std::unique_ptr<ScreenCapture>> start_capture(CaptureKind kind, uint64_t handle, uint32_t fps,
                                                             std::shared_ptr<CaptureSink> sink) override {
    std::optional<FakeFrame> first;
    {
      std::lock_guard lock(m_);
      if (!fail_start.empty()) return base::err(fail_start);
      if (auto it = frame_on_start.find(handle); it != frame_on_start.end()) first = it->second;
    }
    auto run = std::make_shared<FakeCaptureRun>(kind, handle, fps, std::move(sink));
    {
      std::lock_guard lock(m_);
      runs_.push_back(run);
    }
    if (first) run->push(*first);
    // The returned control stops the run the test keeps.
    class Control final : public ScreenCapture {
     public:
      explicit Control(std::shared_ptr<FakeCaptureRun> run) : run_(std::move(run)) {}
      base::Result<void> stop() override { return run_->stop(); }
      bool finished() const override { return run_->finished(); }

     private:
      std::shared_ptr<FakeCaptureRun> run_;
    };
    return std::unique_ptr<ScreenCapture>(new Control(run));
  }
  // Every capture started so far, the oldest first.
  std::vector<std::shared_ptr<FakeCaptureRun>> runs() {
    std::lock_guard lock(m_);
    return runs_;
  }
  std::shared_ptr<FakeCaptureRun> last_run() {
    std::lock_guard lock(m_);
    return runs_.empty() ? nullptr : runs_.back();
  }

  base::Result<std::vector<OwnWindow>> own_windows() override {
    std::lock_guard lock(m_);
    if (!fail_own.empty()) return base::err(fail_own);
    return own;
  }
  base::Result<void> set_capture_mark(WindowId window, uint32_t value) override {
    std::lock_guard lock(m_);
    if (refuse_mark.contains(window)) return base::err("the capture mark could not be set: BadWindow");
    if (!ignore_mark.contains(window)) marks[window] = value;
    return {};
  }
  base::Result<uint32_t> capture_mark(WindowId window) override {
    std::lock_guard lock(m_);
    if (unreadable_mark.contains(window)) return base::err("the capture mark could not be read: BadWindow");
    auto it = marks.find(window);
    return it == marks.end() ? 0u : it->second;
  }

 private:
  const FakeWindow* find(WindowId id) const {
    for (const auto& w : windows_top_first) {
      if (w.info.id == id) return &w;
    }
    return nullptr;
  }
  std::mutex m_;
  std::vector<std::shared_ptr<FakeCaptureRun>> runs_;
};

}  // namespace nelvo::sys::fake
