#pragma once
// What the program runs in place of the subsystems that are not built yet
// (the window set, tray and side buttons, capture, the ask pipeline). They keep nothing and say so in the log; the start-up
// windows are plain shell windows of the sizes the workspace uses.
#include "ask/service.hpp"
#include "capture_control.hpp"
#include "shell/shell.hpp"
#include "windows/service.hpp"

namespace nelvo::lib {

class StandInServices final : public windows::WindowsService,
                              public capture_control::CaptureService,
                              public ask::AskService {
 public:
  explicit StandInServices(shell::Shell& shell) : shell_(shell) {}

  base::Result<void> request_capture_protection(bool on) override;
  base::Result<windows::ProtectionCheck> check_capture_protection() override;
  base::Result<void> create_startup_windows(const std::string& accent) override;
  void spawn_privacy_refresh() override;
  void listen_deep_links() override;
  void register_tray_handler() override;
  base::Result<void> register_hotkeys() override;
  base::Result<void> start_side_buttons(uint8_t mask) override;
  void stop_side_buttons() override;
  void refresh_tray_menu() override;
  void set_chat_open(bool open) override;
  void dismiss_alert() override;
  void show_alert() override;
  std::string prefs_mode() override;
  void show_prefs(const std::string& mode, std::optional<std::string> section) override;
  void request_prefs_window() override;

  base::Result<void> start_primary_display() override;
  void emit_state() override;
  void stop() override;

  std::vector<ask::AskRunInfo> take_runs() override;
  void clear_refused_send() override;
  void cancel_session_run(int64_t session_id) override;
  // Starts nothing: answers false (no run started) and logs why.
  bool send(ask::AskSendRequest request) override;

 private:
  shell::Shell& shell_;
};

}  // namespace nelvo::lib
