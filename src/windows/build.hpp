#pragma once
// Building the program's windows: one labelled window per view of the page,
// the capture policy after each build, the two start-up windows and their
// pool, the preferences window, and the bar's event handling.
#include <memory>
#include <string>

#include "base/result.hpp"
#include "shell/shell.hpp"
#include "windows/host.hpp"
#include "windows/pool.hpp"

namespace nelvo::windows {

// "Orlendo — 工作区" for "bar", "Orlendo — 提示" for "alert",
// "Orlendo — 屏幕选区" for "region", else "Orlendo".
std::string window_title(const std::string& label);

namespace build {

// A hidden, borderless, transparent, fixed-size window showing the page's
// view of `label` (logical size), on every workspace; the policy checked.
// A `background` colour replaces the fully transparent one.
base::Result<std::shared_ptr<shell::Window>> build_window(shell::Shell& shell, Host& host,
                                                          const std::string& label, double width, double height,
                                                          bool accept_first_mouse, const std::string& background = "");
// Re-applies the capture policy after a build; only logs.
void verify_capture_policy(Host& host, const std::string& label);

// The blocking task that applies preferences requests, newest first.
// `at_setup`: the set-up's own request, whose reveal waits while the start
// resumes its stored session.
void build_prefs_window(shell::Shell& shell, Host& host, const PrefsRequest& request, uint64_t generation,
                        bool at_setup = false);

}  // namespace build

// "bar" and "alert" built hidden, the bar placed from the saved position or
// the primary work area's centre and kept on screen. An accent "#rrggbb"
// tints the bar: that colour with alpha 0x15.
base::Result<std::shared_ptr<Pool>> create_startup_windows(shell::Shell& shell, Host& host,
                                                           const std::string& accent = "");

// The bar's handler: size drift, the delayed position save, palette dismissal.
void on_bar_window_event(Pool& pool, const shell::WindowEvent& event);
// Main thread, after the bar lost the focus: hides the palette unless it
// took the focus; never waits for the pool.
void emit_palette_closed(Pool& pool);

}  // namespace nelvo::windows
