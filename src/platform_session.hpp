#pragma once
// Older name of the hosted session header, kept for the modules that include it.
#include "platform/session.hpp"

namespace nelvo::platform {

using HostedSession = Session;

// Swaps the in-memory session without touching the file (tests, and callers
// that have stored the file themselves).
void replace_session(Session session);

}  // namespace nelvo::platform
