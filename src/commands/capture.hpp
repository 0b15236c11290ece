#pragma once
// The capture commands and the capture-target picker: start, toggle, stop
// and report the continuous capture; open the picker, list the displays and
// other programs' windows with thumbnails, and start capture on the choice.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "capture_control.hpp"
#include "shell/shell.hpp"
#include "sys/screen.hpp"

namespace nelvo::state {
struct AppState;
}

namespace nelvo::commands::capture {

using capture_control::CaptureTarget;
using nelvo::capture::windows::CaptureSource;

// A display or window the page may choose, by its pick id "d:<monitor>" or
// "w:<window>" (live handles).
struct PickCandidate {
  std::string id;
  std::string kind;
  std::string label;
  std::optional<std::string> sub;  // the window's program
  uint32_t w = 0;
  uint32_t h = 0;
};
// {"id","kind","label","sub","w","h","thumb_of"} in that order.
shell::Json to_json(const PickCandidate& candidate);

using capture_control::display_friendly_name;
using capture_control::resolve_pick;
using capture_control::ResolvedPick;

// Where the picker goes for a pointer at `cursor`: centred on the monitor
// under it (else the primary one, else the first), sized 760 x 560 logical;
// nothing without monitors.
std::optional<shell::Rect> picker_placement(const std::vector<shell::Monitor>& monitors,
                                            const std::optional<shell::Monitor>& primary, shell::Point cursor);

// One thumbnail after the other on the blocking pool, each sent to the
// picker as "picker:thumb"; candidates without one are skipped.
void thumbnail_task(shell::Shell& shell, std::shared_ptr<state::AppState> s, std::vector<PickCandidate> candidates);

shell::Json capture_start(shell::Shell& shell, state::AppState& s);
shell::Json capture_toggle(shell::Shell& shell, state::AppState& s);
shell::Json capture_stop(shell::Shell& shell, state::AppState& s);
shell::Json capture_status(state::AppState& s);

shell::Json capture_pick_begin(shell::Shell& shell, std::shared_ptr<state::AppState> s);
base::Result<shell::Json> capture_pick_list(shell::Shell& shell, std::shared_ptr<state::AppState> s);
base::Result<shell::Json> capture_pick_select(shell::Shell& shell, state::AppState& s, const std::string& id);
shell::Json capture_pick_cancel(shell::Shell& shell, state::AppState& s);

}  // namespace nelvo::commands::capture
