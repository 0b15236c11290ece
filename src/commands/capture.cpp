#include "commands/capture.hpp"

#include <unistd.h>

#include <cmath>
#include <limits>

#include "base/crypto.hpp"
#include "base/log.hpp"
#include "base/runtime.hpp"
#include "capture/frame_pipe.hpp"
#include "state.hpp"
#include "tools/builtins.hpp"
#include "windows/build.hpp"

namespace nelvo::commands::capture {
namespace {

namespace cw = nelvo::capture::windows;
using capture_control::kX11Failed;

constexpr const char* kTarget = "nelvo_lib::commands::capture";
constexpr const char* kControlTarget = "nelvo_lib::capture_control";
constexpr const char* kPoolTarget = "nelvo_lib::windows::pool";
constexpr const char* kInTransition = "capture transition in progress";
constexpr const char* kNotMain = "picker is only available in the main window";
constexpr double kPickerWidth = 760;
constexpr double kPickerHeight = 560;
constexpr uint32_t kMinWidth = 140;
constexpr uint32_t kMinHeight = 100;
constexpr uint32_t kThumbFps = 1;
constexpr uint32_t kThumbMaxWidth = 480;

int32_t saturate(double v) {
  if (std::isnan(v)) return 0;
  if (v >= double(std::numeric_limits<int32_t>::max())) return std::numeric_limits<int32_t>::max();
  if (v <= double(std::numeric_limits<int32_t>::min())) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(v);
}

bool holds(const shell::Rect& r, int64_t x, int64_t y) {
  return r.x <= x && x < int64_t(r.x) + r.width && r.y <= y && y < int64_t(r.y) + r.height;
}

sys::Screen* screen_of(state::AppState& s) { return s.capture_desktop ? &s.capture_desktop->screen : nullptr; }

// Runs `section` under the window pool's lock (when there is a pool).
template <class F>
void in_pool(state::AppState& s, F&& section) {
  if (!s.window_pool) {
    section();
    return;
  }
  std::lock_guard lock(s.window_pool->mutex());
  section();
}

void show_bar(shell::Shell& shell) {
  if (auto bar = shell.window("bar")) (void)bar->show();
}

void hide_picker_show_bar(shell::Shell& shell, state::AppState& s) {
  in_pool(s, [&] {
    if (auto picker = shell.window("picker")) (void)picker->hide();
    show_bar(shell);
  });
}

std::string candidate_id(char kind, uint64_t handle) { return std::string(1, kind) + ":" + std::to_string(handle); }

}  // namespace

shell::Json to_json(const PickCandidate& c) {
  shell::Json out = shell::Json::object();
  out["id"] = c.id;
  out["kind"] = c.kind;
  out["label"] = c.label;
  out["sub"] = c.sub ? shell::Json(*c.sub) : shell::Json(nullptr);
  out["w"] = c.w;
  out["h"] = c.h;
  out["thumb_of"] = nullptr;
  return out;
}

std::optional<shell::Rect> picker_placement(const std::vector<shell::Monitor>& monitors,
                                            const std::optional<shell::Monitor>& primary, shell::Point cursor) {
  const int64_t x = saturate(cursor.x), y = saturate(cursor.y);
  const shell::Monitor* found = nullptr;
  for (const auto& m : monitors) {
    if (holds(m.geometry, x, y)) {
      found = &m;
      break;
    }
  }
  if (!found && primary) found = &*primary;
  if (!found && !monitors.empty()) found = &monitors.front();
  if (!found) return std::nullopt;
  const shell::Rect& g = found->geometry;
  const int w = static_cast<int>(kPickerWidth * found->scale);
  const int h = static_cast<int>(kPickerHeight * found->scale);
  return shell::Rect{g.x + std::max(0, g.width - w) / 2, g.y + std::max(0, g.height - h) / 2, w, h};
}

void thumbnail_task(shell::Shell& shell, std::shared_ptr<state::AppState> s, std::vector<PickCandidate> candidates) {
  if (!s->capture_desktop) return;
  const cw::CaptureDesktop& desktop = *s->capture_desktop;
  for (const auto& c : candidates) {
    auto resolved = resolve_pick(desktop.screen, c.id);
    if (!resolved) continue;
    auto frame = cw::capture_one_frame(desktop, resolved->source.kind, resolved->source.handle, kThumbFps);
    if (!frame || !*frame) continue;
    const uint32_t max_width = std::min(std::max<uint32_t>(resolved->source.width, 1), kThumbMaxWidth);
    auto jpeg = nelvo::capture::frame_pipe::encode_frame_jpeg(**frame, max_width);
    if (!jpeg) continue;
    shell::Json payload = shell::Json::object();
    payload["id"] = c.id;
    payload["jpeg"] = base::crypto::base64_encode(jpeg->jpeg);
    (void)shell.emit_to("picker", "picker:thumb", payload);
  }
}

shell::Json capture_start(shell::Shell& shell, state::AppState& s) {
  std::unique_lock transition(s.capture_transition, std::try_to_lock);
  if (!transition.owns_lock()) return capture_control::to_json(capture_control::state_payload(s));
  if (s.read_gate() != state::Gate::Main) {
    LOG_WARN(kTarget, "capture_start dropped while gate != Main");
    return capture_control::to_json(capture_control::state_payload(s));
  }
  sys::Screen* screen = screen_of(s);
  auto display = screen ? cw::primary_display(*screen) : base::err("screen capture is not available");
  if (!display) {
    LOG_WARN(kTarget, "capture: display source failed: {}", display.error());
    return capture_control::to_json(capture_control::state_payload(s));
  }
  return capture_control::to_json(capture_control::start_capture(shell, s, *display, std::nullopt, std::nullopt));
}

shell::Json capture_toggle(shell::Shell& shell, state::AppState& s) {
  if (capture_control::capture_running(s)) {
    (void)capture_control::stop_capture(shell, s);
    return nullptr;
  }
  std::lock_guard transition(s.capture_transition);
  if (s.read_gate() != state::Gate::Main) {
    LOG_WARN(kControlTarget, "toggle_capture dropped while gate != Main");
    return nullptr;
  }
  sys::Screen* screen = screen_of(s);
  auto display = screen ? cw::primary_display(*screen) : base::err("screen capture is not available");
  if (!display) {
    LOG_WARN(kControlTarget, "capture: display source failed: {}", display.error());
    return nullptr;
  }
  (void)capture_control::start_capture(shell, s, *display, std::nullopt, std::nullopt);
  return nullptr;
}

shell::Json capture_stop(shell::Shell& shell, state::AppState& s) {
  return capture_control::to_json(capture_control::stop_capture(shell, s));
}

shell::Json capture_status(state::AppState& s) { return capture_control::to_json(capture_control::state_payload(s)); }

shell::Json capture_pick_begin(shell::Shell& shell, std::shared_ptr<state::AppState> s) {
  std::unique_lock transition(s->capture_transition, std::try_to_lock);
  if (!transition.owns_lock()) return nullptr;
  if (s->read_gate() != state::Gate::Main) {
    LOG_WARN(kTarget, "capture_pick_begin dropped while gate != Main");
    return nullptr;
  }
  in_pool(*s, [&] {
    if (auto bar = shell.window("bar")) (void)bar->hide();
    auto picker = shell.window("picker");
    if (!picker) {
      auto built = windows::build::build_window(shell, s->window_host, "picker", kPickerWidth, kPickerHeight, true);
      if (!built) {
        LOG_WARN(kPoolTarget, "windows: picker build failed: {}", built.error());
        show_bar(shell);
        return;
      }
      picker = *built;
    }
    auto cursor = shell.cursor_position();
    auto monitors = shell.monitors();
    auto primary = shell.primary_monitor();
    std::optional<shell::Monitor> primary_monitor = primary ? *primary : std::nullopt;
    auto place = picker_placement(monitors ? *monitors : std::vector<shell::Monitor>{}, primary_monitor,
                                  cursor ? *cursor : shell::Point{});
    if (place) (void)picker->set_position(place->x, place->y);
    (void)picker->show();
    (void)picker->focus();
    (void)shell.emit_to("picker", "picker:open", nullptr);
  });
  return nullptr;
}

base::Result<shell::Json> capture_pick_list(shell::Shell& shell, std::shared_ptr<state::AppState> s) {
  std::unique_lock transition(s->capture_transition, std::try_to_lock);
  if (!transition.owns_lock()) return base::err(kInTransition);
  if (s->read_gate() != state::Gate::Main) return base::err(kNotMain);
  sys::Screen* screen = screen_of(*s);
  if (!screen) return base::err(std::string(kX11Failed) + "screen capture is not available");
  auto monitors = screen->monitors();
  if (!monitors) return base::err(kX11Failed + monitors.error());
  std::vector<PickCandidate> list;
  for (size_t i = 0; i < monitors->size(); ++i) {
    const auto& m = (*monitors)[i];
    auto name = display_friendly_name(*screen, m.handle);
    list.push_back({candidate_id('d', m.handle), "display", "Display " + (name ? *name : std::to_string(i + 1)),
                    std::nullopt, m.width, m.height});
  }
  auto windows = tools::builtins::visible_windows(*screen);
  if (!windows) return base::err(kX11Failed + windows.error());
  const int me = static_cast<int>(getpid());
  for (const auto& w : *windows) {
    if (w.pid && *w.pid == me) continue;
    const auto& r = w.frame ? w.frame : w.rect;
    if (!r || r->width < int(kMinWidth) || r->height < int(kMinHeight)) continue;
    auto title = tools::builtins::window_title(*screen, w.id);
    if (!title || title->empty()) continue;
    list.push_back({candidate_id('w', w.id), "window", *title, tools::builtins::window_process_name(*screen, w.id),
                    uint32_t(r->width), uint32_t(r->height)});
  }
  (void)base::spawn_blocking([&shell, s, list] { thumbnail_task(shell, s, list); });
  shell::Json out = shell::Json::array();
  for (const auto& c : list) out.push_back(to_json(c));
  return out;
}

base::Result<shell::Json> capture_pick_select(shell::Shell& shell, state::AppState& s, const std::string& id) {
  std::unique_lock transition(s.capture_transition, std::try_to_lock);
  if (!transition.owns_lock()) return base::err(kInTransition);
  if (s.read_gate() != state::Gate::Main) return base::err(kNotMain);
  sys::Screen* screen = screen_of(s);
  if (!screen) return base::err(std::string(kX11Failed) + "screen capture is not available");
  auto resolved = resolve_pick(*screen, id);
  if (!resolved) return std::unexpected(resolved.error());
  if (capture_control::capture_running(s)) (void)capture_control::stop_capture(shell, s);
  (void)capture_control::start_capture(shell, s, resolved->source, resolved->target, id);
  hide_picker_show_bar(shell, s);
  return nullptr;
}

shell::Json capture_pick_cancel(shell::Shell& shell, state::AppState& s) {
  hide_picker_show_bar(shell, s);
  return nullptr;
}

}  // namespace nelvo::commands::capture
