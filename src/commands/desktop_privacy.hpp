#pragma once
// The desktop-privacy commands: the status, the workspace page's
// click-through switch and the preferences page's two switches.
#include "base/result.hpp"
#include "privacy.hpp"
#include "shell/shell.hpp"

namespace nelvo::state {
struct AppState;
}

namespace nelvo::commands::desktop_privacy {

base::Result<privacy::PrivacyStatus> status(state::AppState& s);
// The toggle runs on the main thread, where its read-back sees the change;
// this waits for it there.
base::Result<privacy::PrivacyStatus> toggle_mouse(shell::Shell& shell, state::AppState& s);
// Both switches applied, the capture choice saved; click-through is not kept.
base::Result<privacy::PrivacyStatus> set(shell::Shell& shell, state::AppState& s, bool capture_protection,
                                         bool click_through);

}  // namespace nelvo::commands::desktop_privacy
