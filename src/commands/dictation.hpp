#pragma once
// The dictation commands: start (microphone, speech provider and worker behind
// the session's checks), stop (the dictated text), and the status.
#include <memory>

#include "base/result.hpp"
#include "shell/shell.hpp"
#include "state.hpp"

namespace nelvo::commands::dictation {

inline constexpr const char* kUnavailable = "Dictation is unavailable until setup is complete";

base::Result<shell::Json> dictation_start(shell::Shell& shell, std::shared_ptr<state::AppState> s);
base::Result<shell::Json> dictation_stop(shell::Shell& shell, state::AppState& s);
shell::Json dictation_status(shell::Shell& shell, state::AppState& s);

}  // namespace nelvo::commands::dictation
