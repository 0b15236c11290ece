#pragma once
// What the shared state, the gate, setup and the exit clean-up call in the
// window set: windows, tray, hotkeys, side buttons, deep links and desktop privacy.
#include <cstdint>
#include <optional>
#include <string>

#include "base/result.hpp"

namespace nelvo::windows {

enum class ProtectionCheck { Verified, NotVerified };

// Windows, tray, hotkeys, side buttons, deep links and desktop privacy.
class WindowsService {
 public:
  virtual ~WindowsService() = default;
  virtual base::Result<void> request_capture_protection(bool on) = 0;
  virtual base::Result<ProtectionCheck> check_capture_protection() = 0;
  // Builds "bar" (172 x 64) and "alert" (340 x 100) and the window pool.
  virtual base::Result<void> create_startup_windows(const std::string& accent) = 0;
  virtual void spawn_privacy_refresh() = 0;
  virtual void listen_deep_links() = 0;
  virtual void register_tray_handler() = 0;
  virtual base::Result<void> register_hotkeys() = 0;
  virtual base::Result<void> start_side_buttons(uint8_t mask) = 0;
  // Takes the side-button thread handles, posts quit to the hook thread and
  // joins both; nothing when they never started or were stopped already.
  virtual void stop_side_buttons() = 0;
  virtual void refresh_tray_menu() = 0;
  // Under the window-pool lock.
  virtual void set_chat_open(bool open) = 0;
  virtual void dismiss_alert() = 0;
  virtual void show_alert() = 0;
  virtual std::string prefs_mode() = 0;
  // The mode becomes "onboarding" while no account is ready.
  virtual void show_prefs(const std::string& mode, std::optional<std::string> section) = 0;
  // A request that names no mode.
  virtual void request_prefs_window() = 0;
};

}  // namespace nelvo::windows
