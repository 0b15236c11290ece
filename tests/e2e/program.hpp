#pragma once
// Shared by the real-window tests: the program's own run inside the test
// process with its real GTK shell, setup and dispatcher, driven from another
// thread through its pages; an environment that keeps everything it writes in
// one folder; and the screenshot check.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "base/runtime.hpp"
#include "shell/gtk/gtk_shell.hpp"

namespace nelvo::testing {

// Everything the program writes stays inside `root`; the Secret Service
// address leads nowhere, so the protection key goes to a key file there.
std::map<std::string, std::string> isolated_env(const std::filesystem::path& root);

// Sees every page call before the program's dispatcher: it may change the
// call, or answer it itself and return true (for commands of parts that are
// not built yet).
using Intercept = std::function<bool(shell::Shell&, shell::InvokeRequest&, const shell::Reply&)>;

// The program's run: lib::run's wiring (start-up, lib::setup, lib::invoke_handler)
// with a message box that cannot block the test. `drive` runs on another thread
// once setup has finished and its result is the second argument; it ends the
// loop when it returns. Returns the loop's exit code. Like the program, once
// per process: setup binds process-wide state to its shell (ctest runs each
// test in a process of its own). `intercept` may answer a page's call before
// the program does. The single-instance guard is `instance_name`, or one named
// after the data directory when empty.
// `argv` is what the program was started with (argv[0] first); when empty,
// this process's own (a restart starts the test again).
// `before_setup` runs on the main thread once the shell exists, before setup.
int run_program(const std::function<void(shell::gtk::GtkShell&, const base::Result<void>&)>& drive,
                Intercept intercept = {}, const std::string& instance_name = "",
                std::vector<std::string> argv = {},
                const std::function<void(shell::gtk::GtkShell&)>& before_setup = {});

// Runs `body` in the page of `label` ("bar" when not given) and answers its result.
shell::Json script(shell::gtk::GtkShell& shell, const std::string& body, const std::string& label = "bar");

// Resolves with the payload of the next `event` the page hears after `trigger` ran.
std::string next_event_after(const std::string& event, const std::string& trigger);

// Page helpers for any shell, from a thread other than the main one.
shell::Json page_script(shell::gtk::GtkShell& shell, const std::string& label, const std::string& body);
// Waits in the page until the expression holds (about 15 s); false when it never does.
bool page_wait(shell::gtk::GtkShell& shell, const std::string& label, const std::string& expression);
// The screen point at the centre of the first element matching `selector`, in
// the window the X server names `title` (the label when empty).
std::pair<int, int> page_centre(shell::gtk::GtkShell& shell, const std::string& label, const std::string& selector,
                                const std::string& title = "");
void page_click(shell::gtk::GtkShell& shell, const std::string& label, const std::string& selector,
                const std::string& title = "");

// What a window's page holds when the window maps: the value of `check` (a
// script body) run in the page at the map, and where the window was then.
struct AtMap {
  shell::Json checked;
  int x = 0, y = 0;
  bool mapped_before = false;  // it had mapped before the watch began: checked at once
};
// Watches the window titled `title`, from a thread other than the main one;
// the receiver gets one AtMap.
base::Receiver<AtMap> watch_map(shell::gtk::GtkShell& shell, const std::string& title, const std::string& check);

// Every X map of the program's windows from now on (main thread, before
// setup to see them all): the window's title, its opacity then (0 for a
// window mapped unseen) and the value of `check` run in its page at the map.
// With `frames`, the value of `check` once the page has drawn two frames
// after the map comes too, and comes then: a grab at once shows what the
// first frame showed.
struct MapSeen {
  std::string title;
  double opacity = 1;
  shell::Json checked;
  shell::Json drawn;
  std::chrono::steady_clock::time_point at;
};
base::Receiver<MapSeen> watch_every_map(const std::string& check, bool frames = false);

// A page script: whether the page has mounted its view.
inline constexpr const char* kMountedCheck = "const root = document.getElementById('root');"
                                             " return !!(root && root.firstElementChild)";

// Waits, in the page of `label`, until the gate reports a signed-in, ready
// account (the workspace is open).
bool account_ready(shell::gtk::GtkShell& shell, const std::string& label);

// The number of this start of a child program (1 for the first), counted in
// a file beside its data directory: a sign-in restarts the child by exec.
int count_start();

// Types `text` into the field of the page of `label` (its window titled
// `title`) by clicking it and typing on the X server, waiting until every key
// has arrived.
void type_into(shell::gtk::GtkShell& shell, const std::string& label, const std::string& selector,
               const std::string& text, const std::string& title);

// The next GTK save dialog is answered in `folder` with its proposed name; what it offered is kept.
struct SaveDialogAnswer {
  std::string folder;
  std::string proposed;
  std::string filter;
};
void answer_next_save_dialog(shell::gtk::GtkShell& shell, SaveDialogAnswer& answer);

// Where a test's window pictures go: <build>/e2e-screens/<name>.png.
std::string screen_path(const std::string& name);

// The pixels of a PNG as 0xRRGGBB, row by row; empty when it cannot be read.
struct Pixels {
  int width = 0, height = 0;
  std::vector<uint32_t> argb;
  uint32_t at(int x, int y) const { return argb[static_cast<size_t>(y) * width + x] & 0xffffff; }
};
Pixels read_png(const std::string& path);

// How many colours the PNG holds (0 when it cannot be read); a blank picture has one or two.
size_t png_colours(const std::string& path);

// Saves the window's page as screen_path(name) and checks it is not blank. With
// NELVO_DOCS_DIR set, the pictures the README shows are copied there too.
void expect_screen(shell::gtk::GtkShell& shell, const std::string& label, const std::string& name);

// The processes `parent` started whose names begin with `prefix`.
std::vector<int> children_named(int parent, const std::string& prefix);

}  // namespace nelvo::testing
