#pragma once
// The workspace gate: open (Main) only when an account is ready, the hosted
// session holds a token and onboarding is done.
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/runtime.hpp"
#include "shell/shell.hpp"

namespace nelvo::state {
struct AppState;
}

namespace nelvo::gate {

// Recomputes the gate, applies entering or leaving Main, and always announces
// "app:state". Runs on the main thread.
void reconcile_gate(shell::Shell& shell, state::AppState& s);

// Shows or hides the bar on the main thread to match the gate's inputs.
void sync_bar_visibility(shell::Shell& shell, state::AppState& s);

// After a sign-in or resume: sets the flag, then reconciles on the main thread.
void mark_account_ready(shell::Shell& shell, state::AppState& s);

// A second launch of the program: brings the right window forward.
void on_second_instance(shell::Shell& shell, state::AppState& s);

// The body of the thread a bar move starts: after 400 ms, when no later move
// bumped `generation`, hands `save` to the main thread. A cancelled `stop`
// (the program is ending) ends the wait and hands nothing over.
void persist_bar_position(shell::Shell& shell, const std::atomic<uint64_t>& generation, uint64_t mine,
                          std::function<void()> save,
                          const base::CancellationToken& stop = base::never_cancelled());

// Posts `fn` to the main thread; a failed post is logged under `label` and the work is lost.
void run_on_main(shell::Shell& shell, const std::string& label, std::function<void()> fn);

}  // namespace nelvo::gate
