#include "commands/written.hpp"

#include <cmath>
#include <limits>

#include "base/crypto.hpp"
#include "base/image.hpp"
#include "base/runtime.hpp"
#include "capture/frame_pipe.hpp"
#include "capture/windows.hpp"
#include "state.hpp"
#include "windows/region.hpp"

namespace nelvo::commands::written {
namespace {

constexpr double kTolerance = 1.000001;
constexpr uint32_t kDisplayMaxWidth = 3840;
constexpr uint32_t kCaptureFps = 4;
constexpr int kCropQuality = 90;

constexpr const char* kNeedsSetup = "请先完成设置并允许屏幕访问";
constexpr const char* kBusy = "正在截图，请稍候";
constexpr const char* kSelectionOpen = "请完成或取消当前选区";
constexpr const char* kNoBar = "工作区尚未就绪";
constexpr const char* kNoDisplayList = "无法读取显示器";
constexpr const char* kNoDisplay = "没有可用显示器";
constexpr const char* kCaptureFailed = "截图失败，请检查屏幕权限";
constexpr const char* kNoFrame = "未获取到画面，请重试";
constexpr const char* kTaskUnfinished = "截图任务未完成，请重试";
constexpr const char* kCancelled = "本次选区已取消";
constexpr const char* kInvalidRect = "请选择有效的截图区域";
constexpr const char* kTooSmall = "截图区域太小，请重新选择";
constexpr const char* kStale = "本次选区已失效，请重新截图";
constexpr const char* kCropUnfinished = "选区处理失败，请重新截图";
constexpr const char* kDecodeFailed = "截图解码失败，请重新截图";
constexpr const char* kEncodeFailed = "截图编码失败，请重新截图";

// Kept within 0 ... 2^32 - 1, then cut to an integer.
uint32_t to_u32(double v) {
  if (!(v > 0)) return 0;
  if (v >= 4294967295.0) return std::numeric_limits<uint32_t>::max();
  return static_cast<uint32_t>(v);
}

bool contains(const shell::Rect& r, double x, double y) {
  return r.x <= x && x < double(r.x) + r.width && r.y <= y && y < double(r.y) + r.height;
}

// A blocking task's outcome, told apart from the task ending abnormally.
struct Outcome {
  base::Result<DisplayJpeg> result;
};

base::Result<DisplayJpeg> capture_display(const capture::windows::CaptureDesktop& desktop,
                                          const std::optional<std::string>& name) {
  uint64_t handle = 0;
  if (name) {
    auto monitors = desktop.screen.monitors();
    if (!monitors) return base::err(kCaptureFailed);
    const sys::MonitorInfo* found = nullptr;
    for (const auto& m : *monitors) {
      if (m.name == *name) {
        found = &m;
        break;
      }
    }
    if (!found) return base::err(kCaptureFailed);
    handle = found->handle;
  } else {
    auto primary = capture::windows::primary_display(desktop.screen);
    if (!primary) return base::err(kCaptureFailed);
    handle = primary->handle;
  }
  auto frame = capture::windows::capture_one_frame(desktop, capture::windows::SourceKind::Display, handle, kCaptureFps);
  if (!frame) return base::err(kCaptureFailed);
  if (!*frame) return base::err(kNoFrame);
  auto encoded = capture::frame_pipe::encode_frame_jpeg(**frame, kDisplayMaxWidth);
  if (!encoded) return base::err(kNoFrame);
  return DisplayJpeg{std::move(encoded->jpeg), encoded->width, encoded->height};
}

// Resets `current` from `id` to 0; a newer selection keeps its id.
bool reset_current(WrittenCaptureState& w, uint64_t id) { return w.current.compare_exchange_strong(id, 0); }

std::optional<std::string> device_name(const shell::Monitor& display) {
  if (display.name.empty()) return std::nullopt;
  return display.name;
}

void post_hide(shell::Shell& shell, const std::shared_ptr<state::AppState>& s) {
  (void)shell.run_on_main([&shell, w = s->written] { windows::region::hide_region_window(shell, *w); });
}

}  // namespace

base::Result<PixelRect> region_to_pixels(const RegionRect& r, uint32_t width, uint32_t height) {
  for (double v : {r.x, r.y, r.width, r.height}) {
    if (!std::isfinite(v)) return base::err(kInvalidRect);
  }
  if (r.x < 0 || r.y < 0 || r.width <= 0 || r.height <= 0) return base::err(kInvalidRect);
  if (r.x + r.width > kTolerance) return base::err(kInvalidRect);
  if (height == 0 || width == 0) return base::err(kInvalidRect);
  if (r.y + r.height > kTolerance) return base::err(kInvalidRect);
  const double w = width, h = height;
  uint32_t left = to_u32(std::floor(r.x * w));
  uint32_t top = to_u32(std::floor(r.y * h));
  uint32_t right = to_u32(std::min(std::ceil((r.x + r.width) * w), w));
  uint32_t bottom = to_u32(std::min(std::ceil((r.y + r.height) * h), h));
  if (right <= left || bottom <= top) return base::err(kTooSmall);
  return PixelRect{left, top, right - left, bottom - top};
}

WrittenCapture make_capture(uint64_t id, const std::string& jpeg, uint32_t width, uint32_t height) {
  return {id, "截图-" + std::to_string(id) + ".jpg", base::crypto::base64_encode(jpeg), width, height};
}

shell::Json to_json(const WrittenCapture& c) {
  shell::Json out = shell::Json::object();
  out["id"] = c.id;
  out["name"] = c.name;
  out["jpegBase64"] = c.jpeg_base64;
  out["width"] = c.width;
  out["height"] = c.height;
  return out;
}

base::Result<void> require_setup(state::AppState& s) {
  if (s.read_gate() != state::Gate::Main) return base::err(kNeedsSetup);
  return {};
}

base::Result<shell::Monitor> pick_region_display(shell::Shell& shell) {
  auto bar = shell.window("bar");
  if (!bar) return base::err(kNoBar);
  auto cursor = shell.cursor_position();
  auto monitors = shell.monitors();
  if (!monitors) return base::err(kNoDisplayList);
  if (cursor) {
    for (const auto& m : *monitors) {
      if (contains(m.geometry, cursor->x, cursor->y)) return m;
    }
  }
  if (auto on_bar = bar->current_monitor(); on_bar && *on_bar) return **on_bar;
  auto primary = shell.primary_monitor();
  if (!primary || !*primary) return base::err(kNoDisplay);
  return **primary;
}

base::Result<DisplayJpeg> spawn_display_capture(state::AppState& s, std::optional<std::string> name) {
  auto desktop = s.capture_desktop;
  if (!desktop) return base::err(kCaptureFailed);
  auto task = base::spawn_blocking([desktop, name = std::move(name)] { return Outcome{capture_display(*desktop, name)}; });
  auto done = task.join();
  if (!done) return base::err(kTaskUnfinished);
  return std::move(done->result);
}

base::Result<DisplayJpeg> crop_region_capture(const PendingRegionCapture& capture, const RegionRect& rect) {
  auto decoded = base::image::decode_jpeg_rgb(capture.jpeg);
  if (!decoded) return base::err(kDecodeFailed);
  auto area = region_to_pixels(rect, uint32_t(decoded->width), uint32_t(decoded->height));
  if (!area) return std::unexpected(area.error());
  const size_t pitch = size_t(decoded->width) * 3;
  const uint8_t* origin = decoded->rgb.data() + size_t(area->y) * pitch + size_t(area->x) * 3;
  auto jpeg = base::image::encode_jpeg(origin, int(area->width), int(area->height), pitch, base::image::Layout::Rgb,
                                       kCropQuality);
  if (!jpeg) return base::err(kEncodeFailed);
  return DisplayJpeg{std::move(*jpeg), area->width, area->height};
}

base::Result<shell::Json> written_region_begin(shell::Shell& shell, std::shared_ptr<state::AppState> s) {
  if (auto ready = require_setup(*s); !ready) return std::unexpected(ready.error());
  WrittenCaptureState& w = *s->written;
  std::unique_lock capturing(w.capture_lock, std::try_to_lock);
  if (!capturing.owns_lock()) return base::err(kBusy);
  {
    std::lock_guard lock(w.mutex);
    if (w.pending) return base::err(kSelectionOpen);
  }
  auto display = pick_region_display(shell);
  if (!display) return std::unexpected(display.error());
  const uint64_t id = w.next_id.fetch_add(1) + 1;
  w.current.store(id);
  auto captured = spawn_display_capture(*s, device_name(*display));
  if (!captured) {
    reset_current(w, id);
    return std::unexpected(captured.error());
  }
  if (auto ready = require_setup(*s); !ready) {
    reset_current(w, id);
    return std::unexpected(ready.error());
  }
  {
    std::lock_guard lock(w.mutex);
    if (w.current.load() != id) return base::err(kCancelled);
    w.pending = PendingRegionCapture{id, std::move(captured->jpeg), captured->width, captured->height};
  }
  std::shared_ptr<windows::Host> host(s, &s->window_host);
  if (auto opened = windows::region::open_region_window(shell, host, *display, id); !opened) {
    {
      std::lock_guard lock(w.mutex);
      w.pending.reset();
    }
    reset_current(w, id);
    return std::unexpected(opened.error());
  }
  return shell::Json(id);
}

shell::Json written_region_current(state::AppState& s) {
  WrittenCaptureState& w = *s.written;
  std::lock_guard lock(w.mutex);
  if (!w.pending) return nullptr;
  return to_json(make_capture(w.pending->id, w.pending->jpeg, w.pending->width, w.pending->height));
}

base::Result<shell::Json> written_region_finish(shell::Shell& shell, std::shared_ptr<state::AppState> s, uint64_t id,
                                                const RegionRect& rect) {
  if (auto ready = require_setup(*s); !ready) return std::unexpected(ready.error());
  WrittenCaptureState& w = *s->written;
  PendingRegionCapture taken;
  {
    std::lock_guard lock(w.mutex);
    if (!w.pending || w.pending->id != id) return base::err(kStale);
    if (auto area = region_to_pixels(rect, w.pending->width, w.pending->height); !area) {
      return std::unexpected(area.error());
    }
    taken = std::move(*w.pending);
    w.pending.reset();
  }
  auto task = base::spawn_blocking([taken = std::move(taken), rect] { return Outcome{crop_region_capture(taken, rect)}; });
  auto done = task.join();
  base::Result<DisplayJpeg> cropped = done ? std::move(done->result) : base::err(kCropUnfinished);
  // A cancel or a newer selection came first: nothing more to do.
  if (!reset_current(w, id)) return nullptr;
  post_hide(shell, s);
  if (!cropped) {
    (void)shell.emit_to("bar", "desktop:privacy-error", shell::Json{{"message", cropped.error()}});
    return std::unexpected(cropped.error());
  }
  if (auto ready = require_setup(*s); !ready) return std::unexpected(ready.error());
  auto capture = make_capture(id, cropped->jpeg, cropped->width, cropped->height);
  (void)shell.emit_json_text_to("bar", "written:capture", to_json(capture).dump());
  return nullptr;
}

base::Result<shell::Json> written_capture_fullscreen(shell::Shell& shell, std::shared_ptr<state::AppState> s) {
  if (auto ready = require_setup(*s); !ready) return std::unexpected(ready.error());
  WrittenCaptureState& w = *s->written;
  std::unique_lock capturing(w.capture_lock, std::try_to_lock);
  if (!capturing.owns_lock()) return base::err(kBusy);
  auto display = pick_region_display(shell);
  if (!display) return std::unexpected(display.error());
  auto captured = spawn_display_capture(*s, device_name(*display));
  if (!captured) return std::unexpected(captured.error());
  if (auto ready = require_setup(*s); !ready) return std::unexpected(ready.error());
  const uint64_t id = w.next_id.fetch_add(1) + 1;
  capturing.unlock();
  return to_json(make_capture(id, captured->jpeg, captured->width, captured->height));
}

}  // namespace nelvo::commands::written
