#include "lib/stand_ins.hpp"

#include "base/log.hpp"

namespace nelvo::lib {
namespace {

void not_built(const char* target, const char* operation) {
  LOG_INFO(target, "{}: not built in this version; nothing done", operation);
}

constexpr const char* kWindows = "nelvo_lib::windows";
constexpr const char* kPrivacy = "nelvo_lib::privacy";
constexpr const char* kCapture = "nelvo_lib::capture_control";
constexpr const char* kAsk = "nelvo_lib::ask";

// A borderless, transparent, always-on-top window showing the page's view of that label.
shell::WindowSpec workspace_window(const std::string& label, int width, int height) {
  shell::WindowSpec spec;
  spec.label = label;
  spec.title = "Orlendo";
  spec.url = "index.html?view=" + label;
  spec.width = width;
  spec.height = height;
  spec.decorations = false;
  spec.transparent = true;
  spec.always_on_top = true;
  spec.skip_taskbar = true;
  return spec;
}

}  // namespace

base::Result<void> StandInServices::request_capture_protection(bool) {
  not_built(kPrivacy, "privacy::request_capture_protection");
  return {};
}

// Nothing protects the windows yet, so nothing is verified.
base::Result<windows::ProtectionCheck> StandInServices::check_capture_protection() {
  return windows::ProtectionCheck::NotVerified;
}

base::Result<void> StandInServices::create_startup_windows(const std::string& accent) {
  shell::WindowSpec bar = workspace_window("bar", 172, 64);
  if (accent.size() == 7 && accent.front() == '#') bar.background = accent + "15";
  if (auto w = shell_.create_window(bar); !w) return base::err(w.error());
  shell::WindowSpec alert = workspace_window("alert", 340, 100);
  alert.focus = false;
  alert.visible = false;
  if (auto w = shell_.create_window(alert); !w) return base::err(w.error());
  return {};
}

void StandInServices::spawn_privacy_refresh() { not_built(kPrivacy, "privacy::spawn_status_refresh"); }
void StandInServices::listen_deep_links() { not_built(kWindows, "deeplink::listen"); }
void StandInServices::register_tray_handler() { not_built(kWindows, "tray::register_handler"); }

base::Result<void> StandInServices::register_hotkeys() {
  not_built(kWindows, "hotkey::register_from_config");
  return {};
}

base::Result<void> StandInServices::start_side_buttons(uint8_t) {
  not_built(kWindows, "mouse_bindings::start");
  return {};
}

void StandInServices::stop_side_buttons() { not_built(kWindows, "mouse_bindings::quit"); }
void StandInServices::refresh_tray_menu() { not_built(kWindows, "refresh_tray_menu"); }
void StandInServices::set_chat_open(bool) { not_built(kWindows, "windows::set_chat_open"); }
void StandInServices::dismiss_alert() { not_built(kWindows, "windows::pool::dismiss_alert"); }
void StandInServices::show_alert() { not_built(kWindows, "windows::pool::show_alert"); }
std::string StandInServices::prefs_mode() { return ""; }

void StandInServices::show_prefs(const std::string&, std::optional<std::string>) {
  not_built(kWindows, "windows::pool::show_prefs");
}

void StandInServices::request_prefs_window() { not_built(kWindows, "windows::pool::request_prefs_window"); }

// The caller logs the failure.
base::Result<void> StandInServices::start_primary_display() {
  return base::err("screen capture is not built in this version");
}

void StandInServices::emit_state() { not_built(kCapture, "capture::emit_state"); }
void StandInServices::stop() { not_built(kCapture, "capture_control::stop_capture"); }

std::vector<ask::AskRunInfo> StandInServices::take_runs() { return {}; }
void StandInServices::clear_refused_send() {}
void StandInServices::cancel_session_run(int64_t) {}

bool StandInServices::send(ask::AskSendRequest) {
  LOG_WARN(kAsk, "ask: the ask pipeline is not built in this version; nothing was sent");
  return false;
}

}  // namespace nelvo::lib
