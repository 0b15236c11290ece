#pragma once
// What the shared state, the gate, setup, the core commands and the exit
// clean-up call in the subsystems that own windows, capture, listening and
// dictation, the ask pipeline. Those modules implement these interfaces; until
// they exist the stand-ins of lib/stand_ins.hpp answer for them.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "base/runtime.hpp"
#include "lib/args.hpp"

namespace nelvo::lib {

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
  // At exit: takes the side-button thread handles, posts quit to the hook
  // thread and joins both (nothing when they never started or were stopped
  // already), and ends the window pool's delayed work while the shell lives.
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

// Screen capture.
class CaptureService {
 public:
  virtual ~CaptureService() = default;
  // Continuous capture of the primary display; the error is the display source's.
  virtual base::Result<void> start_primary_display() = 0;
  // Emits "capture:state" with the current payload to all windows.
  virtual void emit_state() = 0;
  // Stops capture; stopping what is stopped does nothing.
  virtual void stop() = 0;
};

// Meeting listening and dictation.
class VoiceService {
 public:
  virtual ~VoiceService() = default;
  virtual std::string dictation_state() = 0;
  // Stops dictation and discards its text.
  virtual void stop_dictation() = 0;
  virtual void emit_dictation_state() = 0;
  // Bumps the stop counter, then stops with finalisation.
  virtual void stop_listening() = 0;
  virtual void refresh_voice_status() = 0;
};

struct AskRunInfo {
  uint64_t run = 0;
  std::optional<int64_t> session_id;
  std::string state;  // "idle", "loading" or "streaming"
  base::CancellationToken token;
};

struct AskSendRequest {
  std::string text;
  std::optional<bool> with_screen;
  std::optional<int64_t> listen_id;
  std::optional<std::string> preset_id;
  std::optional<std::string> preset_lang;
  std::optional<std::vector<AskAttachmentInput>> attachments;
  bool regenerate = false;
};

// The ask runtime.
class AskService {
 public:
  virtual ~AskService() = default;
  // Takes the whole run table out, leaving it empty.
  virtual std::vector<AskRunInfo> take_runs() = 0;
  virtual void clear_refused_send() = 0;
  // Removes and cancels the session's run; emits "ask:state" idle when it was live.
  virtual void cancel_session_run(int64_t session_id) = 0;
  // Starts a run; true when one started.
  virtual bool send(AskSendRequest request) = 0;
};

}  // namespace nelvo::lib
