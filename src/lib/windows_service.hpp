#pragma once
// The window subsystem's service over the real windows, tray, shortcuts, side
// buttons, deep links and desktop privacy.
#include <memory>

#include "mouse_bindings.hpp"
#include "privacy.hpp"
#include "shell/shell.hpp"
#include "state.hpp"
#include "windows/service.hpp"

namespace nelvo::lib {

class AppWindowsService final : public windows::WindowsService {
 public:
  AppWindowsService(shell::Shell& shell, state::Managed& managed, std::shared_ptr<privacy::Privacy> privacy,
                    mouse_bindings::MouseBindingThreads::MakeHook make_hook);

  base::Result<void> request_capture_protection(bool on) override;
  base::Result<windows::ProtectionCheck> check_capture_protection() override;
  // Also puts the pool into the shared state.
  base::Result<void> create_startup_windows(const std::string& accent) override;
  void spawn_privacy_refresh() override;
  void listen_deep_links() override;
  void register_tray_handler() override;
  base::Result<void> register_hotkeys() override;
  base::Result<void> start_side_buttons(uint8_t mask) override;
  void stop_side_buttons() override;
  void refresh_tray_menu() override;
  // From any thread: the pool sections run on the main thread.
  void set_chat_open(bool open) override;
  void dismiss_alert() override;
  void show_alert() override;
  std::string prefs_mode() override;
  void show_prefs(const std::string& mode, std::optional<std::string> section) override;
  void request_prefs_window() override;

 private:
  shell::Shell& shell_;
  state::Managed& managed_;
  std::shared_ptr<privacy::Privacy> privacy_;
  mouse_bindings::MouseBindingThreads side_buttons_;
};

}  // namespace nelvo::lib
