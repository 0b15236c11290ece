#pragma once
// The configuration commands: config_set with its key table and validators,
// config_get, the hotkey capture, quit, and the reset of the operational
// preferences. Every change is made on a copy taken under the configuration
// lock, saved through the one publisher and only then made live.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/result.hpp"
#include "config/config.hpp"
#include "shell/shell.hpp"

namespace nelvo::state {
struct AppState;
}

namespace nelvo::commands::config {

using nelvo::config::Config;
using Json = nlohmann::json;

// ---- Services of other subsystems ----

// The result of applying the capture policy to the process's windows.
struct CapturePolicy {
  enum class Status { AllVerified, NotAllVerified, EnumerationFailed };
  Status status = Status::AllVerified;
  size_t windows = 0;
  size_t unverified = 0;
  std::string error;
};

// Desktop privacy: capture protection and mouse passthrough.
class DesktopPrivacy {
 public:
  virtual ~DesktopPrivacy() = default;
  // On the main thread, under the capture-privacy lock: stores the requested
  // protection and applies the policy to every top-level window.
  virtual CapturePolicy apply_capture_policy(bool enabled) = 0;
  // From any thread: the window work goes to the main thread.
  virtual base::Result<void> set_click_through(bool on) = 0;
  // The current privacy status (dropped by the callers here).
  virtual base::Result<void> status() = 0;
};

struct CaptureTarget {
  std::string kind;  // "display" or "window"
  std::optional<std::string> label;
  bool operator==(const CaptureTarget&) const = default;
};

// What a capture runs on: a display or a window with its size.
struct CaptureSource {
  std::string source;  // the display or window id
  uint32_t width = 0;
  uint32_t height = 0;
  std::optional<CaptureTarget> target;
  std::optional<std::string> pick_id;
  bool operator==(const CaptureSource&) const = default;
};

// Screen capture as the frame-rate restart and quit use it.
class CaptureControl {
 public:
  virtual ~CaptureControl() = default;
  // Under the slot lock: the recorded source of a running capture, if any.
  virtual std::optional<CaptureSource> running_source() = 0;
  virtual base::Result<CaptureSource> primary_display() = 0;
  virtual base::Result<CaptureSource> resolve_pick(const std::string& pick_id) = 0;
  virtual void stop_capture() = 0;
  // Reads the frame rate from the configuration.
  virtual void start_capture(const CaptureSource& source) = 0;
};

// ---- Validators (work on the working copy; nothing is saved here) ----

struct NotMine {};
struct Applied {};
// Not mine (the next validator is asked), applied, or the refusal text.
using KeyOutcome = std::variant<NotMine, Applied, std::string>;

KeyOutcome set_prompts_key(nelvo::config::PromptPrefs& prompts, std::string_view key, const Json& value);
KeyOutcome set_agents_key(nelvo::config::AgentPrefs& agents, std::string_view key, const Json& value);
KeyOutcome set_mcp_servers(nelvo::config::McpPrefs& mcp, std::string_view key, const Json& value);
KeyOutcome set_stt_key(nelvo::config::ModelPrefs& models, std::string_view key, const Json& value);

base::Result<std::string> canonical_stt_model(std::string_view provider, std::string_view model);
// The Whisper entry's short name ("tiny", "base", "small") by short name or file name.
std::optional<std::string> find_whisper_model(std::string_view text);

base::Result<void> set_compat_base_url(Config& config, std::string_view text);
base::Result<void> set_compat_name(Config& config, std::string_view text);
void sync_active_compat_profile(nelvo::config::CompatPrefs& compat);

base::Result<std::string> parse_main_language(std::string_view text);
bool has_non_hex_digit(std::string_view text);
base::Result<double> check_opacity(double value);
base::Result<std::optional<double>> parse_window_position(const Json& value);

// While an account is signed in the speech service is the server's: the one
// refusal of a speech key, checked before the record is touched.
std::optional<std::string> signed_in_restriction(std::string_view key, const Json& value, bool signed_in);

// One key applied to the working copy: the key table without the hotkey
// rows, with the follow-ups of compat and preset keys.
base::Result<void> apply_key_to_copy(Config& copy, std::string_view key, const Json& value);

// The reset field table applied in place; onboarding and every other section kept.
void reset_operational_preferences(Config& config);

// ---- Commands ----

// config_set: everything, hotkey path included; the new record or the refusal.
base::Result<Config> apply_config_key(shell::Shell& shell, state::AppState& s, std::string_view key,
                                      const Json& value);
// Hotkey rollback: the action's entry back to `previous` (removed when none), saved and made live.
base::Result<Config> persist_hotkey_binding(state::AppState& s, std::string_view action,
                                            const std::optional<std::string>& previous);

base::Result<std::string> config_get(state::AppState& s);
base::Result<void> hotkey_capture_start(state::AppState& s);
base::Result<void> hotkey_capture_cancel(state::AppState& s);
base::Result<void> resume_global_hotkeys(state::AppState& s);
void quit_application(shell::Shell& shell, state::AppState& s);

// Makes the registered shortcuts match the live record's table.
base::Result<void> reregister_hotkeys(state::AppState& s);

// The settings reset: the JSON text of the new record, or the refusal.
base::Result<std::string> config_reset_operational_preferences(shell::Shell& shell, state::AppState& s);
// Where the live record L still equals the reset record R, L takes the pre-reset value B.
void rollback_reset_if_unchanged(Config& live, const Config& before, const Config& reset);
// On the main thread: capture protection, then passthrough; the status or the error.
base::Result<void> apply_capture_protection(state::AppState& s, bool enabled, bool click_through);
// Hands apply_capture_protection(enabled, false) to the main thread and waits for it.
base::Result<void> schedule_desktop_privacy_reset(shell::Shell& shell, state::AppState& s, bool enabled);

// Bit 0: xbutton1 bound to capture; bit 1: xbutton2.
uint8_t capture_mask(const Config& config);

}  // namespace nelvo::commands::config
