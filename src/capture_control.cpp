#include "capture_control.hpp"

#include <algorithm>
#include <limits>
#include <string_view>

#include "base/log.hpp"
#include "state.hpp"
#include "tools/builtins.hpp"

namespace nelvo::capture_control {
namespace {

constexpr const char* kTarget = "nelvo_lib::capture_control";
// Questions and written mode take their one-shots at this rate.
constexpr uint32_t kOneShotFps = 4;
constexpr const char* kMalformed = "malformed pick id";
constexpr const char* kUnknownKind = "unknown pick kind";

// The decimal after the colon: an optional "+", at least one digit, no overflow.
std::optional<uint64_t> parse_handle(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    if (value > (std::numeric_limits<uint64_t>::max() - uint64_t(c - '0')) / 10) return std::nullopt;
    value = value * 10 + uint64_t(c - '0');
  }
  return value;
}

// A window's size with its frame, else its own, else nothing.
std::pair<uint32_t, uint32_t> window_size(const sys::WindowInfo& w) {
  const auto& r = w.frame ? w.frame : w.rect;
  if (!r) return {0, 0};
  return {static_cast<uint32_t>(std::max(r->width, 0)), static_cast<uint32_t>(std::max(r->height, 0))};
}

// "capture:state" to every window, then the tray menu rebuilt.
CaptureState publish(shell::Shell& shell, state::AppState& s) {
  CaptureState now = state_payload(s);
  (void)shell.emit("capture:state", to_json(now));
  s.services.windows.refresh_tray_menu();
  return now;
}

}  // namespace

base::Result<std::string> display_friendly_name(sys::Screen& screen, uint64_t handle) {
  return screen.monitor_friendly_name(handle);
}

base::Result<ResolvedPick> resolve_pick(sys::Screen& screen, const std::string& id) {
  auto colon = id.find(':');
  if (colon == std::string::npos) return base::err(kMalformed);
  auto handle = parse_handle(std::string_view(id).substr(colon + 1));
  if (!handle) return base::err(kMalformed);
  if (colon != 1) return base::err(kUnknownKind);
  if (id[0] == 'd') {
    auto monitors = screen.monitors();
    if (!monitors) return base::err(kX11Failed + monitors.error());
    for (const auto& m : *monitors) {
      if (m.handle != *handle) continue;
      auto name = display_friendly_name(screen, m.handle);
      return ResolvedPick{{capture::windows::SourceKind::Display, m.handle, m.width, m.height},
                          {"display", "Display " + (name ? *name : std::string("?"))}};
    }
    return base::err("display no longer available");
  }
  if (id[0] == 'w') {
    auto windows = tools::builtins::visible_windows(screen);
    if (!windows) return base::err(kX11Failed + windows.error());
    for (const auto& w : *windows) {
      if (w.id != *handle) continue;
      auto title = tools::builtins::window_title(screen, w.id);
      auto [width, height] = window_size(w);
      return ResolvedPick{{capture::windows::SourceKind::Window, w.id, width, height},
                          {"window", title ? *title : std::string("Window")}};
    }
    return base::err("window no longer available");
  }
  return base::err(kUnknownKind);
}

shell::Json to_json(const CaptureState& state) {
  shell::Json out = shell::Json::object();
  out["frames"] = state.frames;
  out["running"] = state.running;
  if (state.target) {
    shell::Json target = shell::Json::object();
    target["kind"] = state.target->kind;
    target["label"] = state.target->label;
    out["target"] = std::move(target);
  } else {
    out["target"] = nullptr;
  }
  return out;
}

bool capture_running(state::AppState& s) {
  std::lock_guard lock(s.capture_slot.slot_lock);
  return s.capture_slot.session && s.capture_slot.session->is_running();
}

CaptureState state_payload(state::AppState& s) {
  CaptureState out;
  out.running = capture_running(s);
  {
    std::lock_guard lock(s.frame_ring->mutex);
    out.frames = s.frame_ring->ring.frames.size();
  }
  std::lock_guard lock(s.capture_slot.target_lock);
  out.target = s.capture_slot.target;
  return out;
}

CaptureState start_capture(shell::Shell& shell, state::AppState& s, const CaptureSource& source,
                           std::optional<CaptureTarget> target, std::optional<std::string> pick_id) {
  const uint32_t fps = s.read_config([](const config::Config& c) { return c.recording.fps; });
  {
    CaptureSlot& slot = s.capture_slot;
    std::lock_guard lock(slot.slot_lock);
    if (slot.session && slot.session->is_running()) {
      // A second start changes nothing.
    } else {
      base::Result<std::unique_ptr<capture::windows::CaptureSession>> started =
          base::err("screen capture is not available");
      if (s.capture_desktop) {
        capture::windows::WindowsCapture starter(*s.capture_desktop, source);
        started = starter.start(fps, [ring = s.frame_ring](capture::frame_pipe::EncodedFrame frame) {
          std::lock_guard ring_lock(ring->mutex);
          ring->ring.push(std::move(frame));
        });
      }
      if (started && (*started)->is_running()) {
        // An earlier session whose capture ended (its window closed).
        if (slot.session) slot.session->stop();
        slot.session = std::move(*started);
        RestartRecord record{source.kind, source.handle, target, std::move(pick_id), source.width, source.height};
        {
          std::lock_guard target_lock(slot.target_lock);
          slot.target = std::move(target);
        }
        std::lock_guard restart_lock(slot.restart_lock);
        slot.restart = std::move(record);
      } else {
        LOG_WARN(kTarget, "gate: screen capture failed to start");
        if (started) (*started)->stop();
      }
    }
  }
  return publish(shell, s);
}

CaptureState stop_capture(shell::Shell& shell, state::AppState& s) {
  CaptureSlot& slot = s.capture_slot;
  std::unique_ptr<capture::windows::CaptureSession> session;
  {
    std::lock_guard lock(slot.slot_lock);
    session = std::move(slot.session);
  }
  if (session) session->stop();
  session.reset();
  {
    std::lock_guard lock(slot.target_lock);
    slot.target.reset();
  }
  {
    std::lock_guard lock(slot.restart_lock);
    slot.restart.reset();
  }
  return publish(shell, s);
}

base::Result<void> Service::start_primary_display() {
  auto display = primary_display();
  if (!display) return std::unexpected(display.error());
  start_capture(*display);
  return {};
}

void Service::emit_state() { (void)shell_.emit("capture:state", to_json(state_payload(managed_.get()))); }

void Service::stop() { (void)capture_control::stop_capture(shell_, managed_.get()); }

std::optional<RestartRecord> Service::running_record() {
  state::AppState& s = managed_.get();
  std::lock_guard lock(s.capture_slot.slot_lock);
  if (!s.capture_slot.session || !s.capture_slot.session->is_running()) return std::nullopt;
  std::lock_guard restart(s.capture_slot.restart_lock);
  return s.capture_slot.restart;
}

base::Result<RestartRecord> Service::primary_display() {
  state::AppState& s = managed_.get();
  if (!s.capture_desktop) return base::err("screen capture is not available");
  auto display = capture::windows::primary_display(s.capture_desktop->screen);
  if (!display) return std::unexpected(display.error());
  return RestartRecord{display->kind, display->handle, std::nullopt, std::nullopt, display->width, display->height};
}

base::Result<RestartRecord> Service::resolve_pick(const std::string& pick_id) {
  state::AppState& s = managed_.get();
  if (!s.capture_desktop) return base::err("screen capture is not available");
  auto pick = capture_control::resolve_pick(s.capture_desktop->screen, pick_id);
  if (!pick) return std::unexpected(pick.error());
  const CaptureSource& src = pick->source;
  return RestartRecord{src.kind, src.handle, pick->target, pick_id, src.width, src.height};
}

void Service::stop_capture() { (void)capture_control::stop_capture(shell_, managed_.get()); }

void Service::start_capture(const RestartRecord& r) {
  (void)capture_control::start_capture(shell_, managed_.get(), CaptureSource{r.kind, r.handle, r.width, r.height},
                                       r.target, r.pick_id);
}

std::optional<std::string> Screenshots::screenshot_jpeg(const base::CancellationToken& token) {
  if (token.is_cancelled()) return std::nullopt;
  if (capture_running(s_)) {
    std::lock_guard lock(s_.frame_ring->mutex);
    if (!s_.frame_ring->ring.frames.empty()) return s_.frame_ring->ring.frames.back().jpeg;
  }
  if (!s_.capture_desktop) return std::nullopt;
  const capture::windows::CaptureDesktop& desktop = *s_.capture_desktop;
  auto display = capture::windows::primary_display(desktop.screen);
  if (!display) return std::nullopt;
  auto frame = capture::windows::capture_one_frame(desktop, display->kind, display->handle, kOneShotFps);
  if (!frame || !*frame || token.is_cancelled()) return std::nullopt;
  auto jpeg = capture::frame_pipe::encode_frame_jpeg(**frame, capture::frame_pipe::kPipeMaxWidth);
  if (!jpeg) return std::nullopt;
  return std::move(jpeg->jpeg);
}

}  // namespace nelvo::capture_control
