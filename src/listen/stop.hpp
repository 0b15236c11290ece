#pragma once
// Stopping listening. Without finalize (the microphone switch, every start's
// first step) the capture ends and pending text is stored, while the session
// row and the runtime stay for questions; with finalize the runtime is closed
// too: answer cancelled, accurate recordings discarded, row ended.
#include "listen/mod.hpp"

namespace nelvo::listen {

// Blocks until the source workers have ended and the pending text is stored;
// leaves the idle status. The callers raise the generation first.
void stop(ListenSlot& slot, bool finalize);

}  // namespace nelvo::listen
