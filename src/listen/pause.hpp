#pragma once
// Pause and resume of a running listen session. While paused, the source
// workers discard every chunk; the sources and providers keep running.
#include <optional>

#include "listen/mod.hpp"

namespace nelvo::listen {

// Nothing when no session captures (a session whose stop flag is set, after a
// runtime error, counts as none); otherwise the status copy to publish.
// A first pause stores the pending text as turns and stamps `paused_since`.
std::optional<ListenStatus> pause(ListenSlot& slot);
// Adds the pause's whole seconds to `paused_secs` when the session was paused.
std::optional<ListenStatus> resume(ListenSlot& slot);

}  // namespace nelvo::listen
