#pragma once
// The configuration commands: config_set with its key table and validators,
// the hotkey capture and the reset of the operational
// preferences. Every change is made on a copy taken under the configuration
// lock, saved through the one publisher and only then made live.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/result.hpp"
#include "capture_control.hpp"
#include "config/config.hpp"
#include "privacy.hpp"
#include "shell/shell.hpp"

namespace nelvo::state {
struct AppState;
}

namespace nelvo::commands::config {

using nelvo::config::Config;
using Json = nlohmann::json;
using capture_control::CaptureSource;
using capture_control::CaptureTarget;
using privacy::CapturePolicyReport;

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

base::Result<void> hotkey_capture_start(state::AppState& s);
base::Result<void> hotkey_capture_cancel(state::AppState& s);
base::Result<void> resume_global_hotkeys(state::AppState& s);

// Makes the registered shortcuts match the live record's table.
base::Result<void> reregister_hotkeys(state::AppState& s);

// The settings reset: the JSON text of the new record, or the refusal.
base::Result<std::string> config_reset_operational_preferences(shell::Shell& shell, state::AppState& s);
// Where the live record L still equals the reset record R, L takes the pre-reset value B.
void rollback_reset_if_unchanged(Config& live, const Config& before, const Config& reset);
// On the main thread: capture protection, then passthrough; the status or the error.
base::Result<privacy::PrivacyStatus> apply_capture_protection(state::AppState& s, bool enabled, bool click_through);
// Hands apply_capture_protection(enabled, false) to the main thread and waits for it.
base::Result<void> schedule_desktop_privacy_reset(shell::Shell& shell, state::AppState& s, bool enabled);

// Bit 0: xbutton1 bound to capture; bit 1: xbutton2.
uint8_t capture_mask(const Config& config);

}  // namespace nelvo::commands::config
