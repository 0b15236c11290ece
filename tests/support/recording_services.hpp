#pragma once
// Fakes of the subsystem services for tests: every call is recorded in order,
// results are scripted.
#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "ask/service.hpp"
#include "capture_control.hpp"
#include "listen/service.hpp"
#include "windows/service.hpp"
#include "support/call_log.hpp"

namespace nelvo::testing {

using ask::AskRunInfo;
using ask::AskSendRequest;
using windows::ProtectionCheck;

class RecordingServices : public windows::WindowsService,
                          public capture_control::CaptureService,
                          public listen::VoiceService,
                          public ask::AskService,
                          public CallLog {
 public:
  // Scripted failures (empty: success).
  std::string fail_protection_request, fail_protection_check, fail_windows, fail_hotkeys, fail_side_buttons,
      fail_display_source;
  bool protection_unverified = false;
  std::function<void()> on_create_windows;

  base::Result<void> request_capture_protection(bool on) override {
    record(std::string("privacy::request_capture_protection ") + (on ? "true" : "false"));
    return scripted(fail_protection_request);
  }
  base::Result<ProtectionCheck> check_capture_protection() override {
    record("privacy::check_capture_protection");
    if (!fail_protection_check.empty()) return base::err(fail_protection_check);
    return protection_unverified ? ProtectionCheck::NotVerified : ProtectionCheck::Verified;
  }
  base::Result<void> create_startup_windows(const std::string& accent) override {
    record("windows::create_startup_windows " + accent);
    if (fail_windows.empty() && on_create_windows) on_create_windows();
    return scripted(fail_windows);
  }
  void spawn_privacy_refresh() override { record("privacy::spawn_status_refresh"); }
  void listen_deep_links() override { record("deeplink::listen"); }
  void register_tray_handler() override { record("tray::register_handler"); }
  base::Result<void> register_hotkeys() override {
    record("hotkey::register_from_config");
    return scripted(fail_hotkeys);
  }
  base::Result<void> start_side_buttons(uint8_t m) override {
    record("mouse_bindings::start " + std::to_string(m));
    return scripted(fail_side_buttons);
  }
  void stop_side_buttons() override { record("mouse_bindings::quit"); }
  void refresh_tray_menu() override { record("refresh_tray_menu"); }
  void set_chat_open(bool open) override { record(std::string("windows::set_chat_open ") + (open ? "true" : "false")); }
  void dismiss_alert() override { record("windows::pool::dismiss_alert"); }
  void show_alert() override { record("windows::pool::show_alert"); }
  std::string prefs_mode_text;
  std::string prefs_mode() override { return prefs_mode_text; }
  void show_prefs(const std::string& mode, std::optional<std::string> section) override {
    record("windows::pool::show_prefs " + mode + (section ? " " + *section : ""));
  }
  void request_prefs_window() override { record("windows::pool::request_prefs_window"); }

  // Capture.
  base::Result<void> start_primary_display() override {
    record("capture::start_primary_display");
    return scripted(fail_display_source);
  }
  void emit_state() override { record("capture::emit_state"); }
  void stop() override { record("capture_control::stop_capture"); }

  // Voice.
  std::string dictation = "idle";
  std::string dictation_state() override { return dictation; }
  void stop_dictation() override { record("dictation::stop"); }
  void stop_dictation_detached() override { record("dictation::stop_detached"); }
  void emit_dictation_state() override { record("dictation::emit_state"); }
  void stop_listening() override {
    listen_stop_counter.fetch_add(1);
    record("listen::stop");
  }
  std::atomic<uint64_t> listen_stop_counter{0};
  void refresh_voice_status() override { record("listen::refresh_voice_status"); }

  // Ask.
  std::vector<AskRunInfo> runs;
  std::vector<AskSendRequest> sends;
  bool send_result = true;
  std::vector<AskRunInfo> take_runs() override {
    record("ask::take_runs");
    std::lock_guard lock(m_);
    return std::exchange(runs, {});
  }
  void clear_refused_send() override { record("ask::clear_refused_send"); }
  std::function<void(int64_t)> on_cancel_run;
  void cancel_session_run(int64_t id) override {
    record("ask::cancel_session_run " + std::to_string(id));
    if (on_cancel_run) on_cancel_run(id);
  }
  bool send(AskSendRequest request) override {
    record("ask::send");
    std::lock_guard lock(m_);
    sends.push_back(std::move(request));
    return send_result;
  }

 private:
  base::Result<void> scripted(const std::string& failure) {
    if (failure.empty()) return {};
    return base::err(failure);
  }
  std::mutex m_;  // guards the queued runs and the recorded sends
};

}  // namespace nelvo::testing
