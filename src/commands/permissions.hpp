#pragma once
// What the system allows the program (microphone, screen) and whether the
// account and onboarding are complete.
#include <nlohmann/json.hpp>

#include <string_view>

#include "base/result.hpp"
#include "shell/shell.hpp"
#include "state.hpp"
#include "sys/mic_consent.hpp"

namespace nelvo::commands::permissions {

// "authorized", "denied" or "notDetermined".
const char* mic_status_text(sys::MicAccess access);

// {authenticated, mic, onboarding_done, screen}.
shell::Json permissions_status(state::AppState& s);

// Blocking: true when microphone access is granted (prompts where the platform can).
bool probe_microphone_access(sys::MicConsent& mic);

bool permissions_request_mic(state::AppState& s);
// Always grants, then reconciles the gate on the main thread.
bool permissions_request_screen(shell::Shell& shell, state::AppState& s);
base::Result<void> permissions_open_prefs(state::AppState& s, std::string_view section);

}  // namespace nelvo::commands::permissions
