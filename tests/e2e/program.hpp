#pragma once
// Shared by the real-window tests: the program's own run inside the test
// process, an environment that keeps everything it writes in one folder, and
// the screenshot check.
#include <filesystem>
#include <functional>
#include <map>
#include <string>

#include "base/result.hpp"
#include "shell/gtk/gtk_shell.hpp"

namespace nelvo::testing {

// Everything the program writes stays inside `root`; the Secret Service
// address leads nowhere, so the protection key goes to a key file there.
std::map<std::string, std::string> isolated_env(const std::filesystem::path& root);

// The program's run: lib::run's wiring (start-up, lib::setup, lib::invoke_handler)
// with a message box that cannot block the test. `drive` runs on another thread
// once setup has finished and its result is the second argument; it ends the
// loop when it returns. Returns the loop's exit code. Like the program, once
// per process: setup binds process-wide state to its shell (ctest runs each
// test in a process of its own).
int run_program(const std::function<void(shell::gtk::GtkShell&, const base::Result<void>&)>& drive);

// Where a test's window pictures go: <build>/e2e-screens/<name>.png.
std::string screen_path(const std::string& name);

// How many colours the PNG holds (0 when it cannot be read); a blank picture has one or two.
size_t png_colours(const std::string& path);

// Saves the window's page as screen_path(name) and checks it is not blank.
void expect_screen(shell::gtk::GtkShell& shell, const std::string& label, const std::string& name);

}  // namespace nelvo::testing
