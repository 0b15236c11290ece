#pragma once
// Bringing a window to the user, checked; the bar's reveal; the user's
// switch that hides and shows the workspace; what a second launch does.
#include <memory>

#include "base/result.hpp"
#include "shell/shell.hpp"
#include "windows/host.hpp"

namespace nelvo::windows {

namespace reveal {

// Restores, shows and focuses, then checks the window is visible and not
// minimized; one fixed text for whatever went wrong. Off the main thread the
// checks wait briefly for the window system.
base::Result<void> reveal_window(shell::Window& window);
// Reveals and logs a failure. From the main thread the reveal runs on a
// worker, where its checks may wait.
void reveal_logged(shell::Shell& shell, Host& host, std::shared_ptr<shell::Window> window);
// Reveals the bar when it is visible; a hidden bar stays hidden.
void reveal_bar(shell::Shell& shell, Host& host);
// Main thread, after a second launch.
void reopen(shell::Shell& shell, Host& host);

}  // namespace reveal

// Hides or shows the workspace while the gate is Main.
void toggle_workspace_visibility(shell::Shell& shell, Host& host);

}  // namespace nelvo::windows
