#include "privacy.hpp"

#include <algorithm>
#include <cmath>

#include "base/log.hpp"
#include "base/runtime.hpp"
#include "config/load.hpp"
#include "config/publish.hpp"
#include "state.hpp"

namespace nelvo::privacy {
namespace {

constexpr const char* kTarget = "nelvo_lib::privacy";
constexpr double kMinOpacity = 0.1;
constexpr double kMaxOpacity = 1.0;

}  // namespace

shell::Json to_json(const PrivacyStatus& s) {
  shell::Json out = shell::Json::object();
  out["capture_supported"] = s.capture_supported;
  out["capture_requested"] = s.capture_requested;
  out["capture_required"] = s.capture_required;
  out["capture_verified"] = s.capture_verified;
  out["capture_active"] = s.capture_active;
  out["capture_checked_windows"] = s.capture_checked_windows;
  out["capture_failed_windows"] = s.capture_failed_windows;
  out["click_through_supported"] = s.click_through_supported;
  out["click_through"] = s.click_through;
  return out;
}

CapturePolicyReport Privacy::apply_locked(bool apply) {
  return policy_.apply_capture_policy(state_.active_captures, state_.requested, apply);
}

CapturePolicyReport Privacy::request_capture_protection(bool requested) {
  std::lock_guard lock(state_.mutex);
  state_.requested = requested;
  return apply_locked(true);
}

CapturePolicyReport Privacy::check_capture_protection() {
  std::lock_guard lock(state_.mutex);
  return apply_locked(true);
}

CapturePolicyReport Privacy::apply_capture_policy(bool requested) { return request_capture_protection(requested); }

base::Result<bool> Privacy::read_click_through() {
  auto bar = shell_.window("bar");
  if (!bar) return base::err(kBarUnavailable);
  auto state = bar->read_click_through();
  if (!state) return base::err("Could not read the assistant window state.");
  return *state;
}

base::Result<bool> Privacy::set_click_through(bool enabled) {
  auto bar = shell_.window("bar");
  if (!bar) return base::err(kBarUnavailable);
  if (!bar->set_click_through(enabled)) return base::err("X11 could not change mouse passthrough. Use the recovery shortcut.");
  auto read_back = read_click_through();
  auto report = check_capture_protection();
  if (report.outcome == CapturePolicyReport::Outcome::Failed) {
    return base::err("Mouse passthrough changed, but capture protection could not be verified.");
  }
  if (report.outcome == CapturePolicyReport::Outcome::Unverified) {
    return base::err("Mouse passthrough changed, but capture protection was not verified. Check privacy status.");
  }
  if (!read_back) return read_back;
  if (*read_back != enabled) return base::err("X11 did not confirm the requested mouse passthrough state.");
  if (auto now = status()) emit_privacy_changed(*now);
  return read_back;
}

base::Result<PrivacyStatus> Privacy::status() {
  CapturePolicyReport report;
  {
    std::lock_guard lock(state_.mutex);
    report = apply_locked(false);
  }
  if (report.outcome == CapturePolicyReport::Outcome::Failed) {
    return base::err("Could not verify X11 capture protection. Try again.");
  }
  auto click_through = read_click_through();
  if (!click_through) return std::unexpected(click_through.error());
  bool verified = report.outcome == CapturePolicyReport::Outcome::Verified;
  PrivacyStatus s;
  s.capture_supported = policy_.supported();
  s.capture_requested = report.requested;
  s.capture_required = report.required;
  s.capture_verified = verified;
  // Where other programs' captures cannot be stopped nothing is hidden from them.
  s.capture_active = report.required && verified && s.capture_supported;
  s.capture_checked_windows = report.window_count;
  s.capture_failed_windows = report.failed_count;
  s.click_through_supported = true;
  s.click_through = *click_through;
  return s;
}

void Privacy::emit_privacy_changed(const PrivacyStatus& status) {
  (void)shell_.emit("desktop:privacy-changed", to_json(status));
}

void Privacy::spawn_status_refresh() {
  auto ticket = work_.enter();
  if (!ticket) return;  // the program is ending
  base::spawn_blocking([self = shared_from_this(), ticket = std::make_shared<base::WorkGroup::Ticket>(std::move(*ticket))] {
    auto status = self->status();
    if (status) {
      self->emit_privacy_changed(*status);
      return;
    }
    LOG_WARN(kTarget, "desktop privacy status refresh failed: {}", status.error());
    (void)self->shell_.emit("desktop:privacy-error", shell::Json{{"message", status.error()}});
  });
}

base::Result<bool> toggle_click_through(state::AppState& s) {
  if (s.read_gate() != state::Gate::Main) return base::err("请先完成设置，再开启鼠标穿透。");
  if (!s.desktop_privacy) return base::err(kBarUnavailable);
  auto current = s.desktop_privacy->read_click_through();
  if (!current) return current;
  if (*current) return s.desktop_privacy->set_click_through(false);
  // A busy list is only tried: its holder may be waiting on this thread.
  bool recoverable = s.registered_hotkeys
                         .try_read([](const auto& registered) {
                           return registered &&
                                  std::ranges::any_of(*registered, [](const hotkey::RegisteredHotkey& entry) {
                                    return entry.action == hotkey::HotkeyAction::RecoverInteraction;
                                  });
                         })
                         .value_or(false);
  if (!recoverable) return base::err("恢复快捷键尚不可用，暂时无法开启鼠标穿透。");
  return s.desktop_privacy->set_click_through(true);
}

double step_opacity(double opacity, bool more_transparent) {
  double o = std::isfinite(opacity) && opacity >= kMinOpacity && opacity <= kMaxOpacity ? opacity : 1.0;
  // std::round rounds halves away from zero.
  double n = std::round((more_transparent ? o - 0.05 : o + 0.05) * 100) / 100;
  return std::min(std::max(n, kMinOpacity), kMaxOpacity);
}

void step_transparency(shell::Shell& shell, std::shared_ptr<state::AppState> s, bool more_transparent) {
  base::spawn_blocking([&shell, s = std::move(s), more_transparent] {
    std::unique_lock lock(s->config->mutex);
    config::Config copy = s->config->record;
    double n = step_opacity(copy.window.opacity, more_transparent);
    copy.window.opacity = n;
    if (more_transparent) {
      if (n <= kMinOpacity) copy.window.backgroundless = true;
    } else {
      copy.window.backgroundless = n <= kMinOpacity;
    }
    auto saved = s->config_publisher->save(copy, config::config_path(s->account_dir));
    if (!saved) {
      LOG_WARN(kTarget, "persist workspace transparency failed: {}", saved.error());
      (void)shell.emit_to("bar", "desktop:privacy-error", shell::Json{{"message", "透明度设置未保存，请重试。"}});
      return;
    }
    s->config->record = std::move(copy);
    lock.unlock();
    s->config_publisher->announce(*saved);
  });
}

}  // namespace nelvo::privacy
