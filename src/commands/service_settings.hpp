#pragma once
// The 模型与语音 section's commands: whether this start signs in to the
// program's own service (the section and the reset hint show only then),
// and the service's settings through platform::LocalService: what answers
// now, one change at a time, a model pulled into the local Ollama with its
// progress as events. Every argument is checked here before the service
// sees it; a refused change changes nothing.
#include <string>

#include "base/result.hpp"
#include "shell/shell.hpp"
#include "state.hpp"

namespace nelvo::commands::service_settings {

using Json = shell::Json;

// {"personal", "reset_codes"}: the section is offered when personal is true;
// reset_codes is the file a reset code is written to, or null when it is mailed.
Json local_status(state::AppState& s);
// The service's overview, with the Whisper models of the program's own store
// that the section can copy ("store_models").
base::Result<Json> overview(state::AppState& s, const base::CancellationToken& token);
// One change ({"action", ...}); "service:changed" goes to every window after it.
base::Result<Json> change(state::AppState& s, shell::Shell& shell, const Json& change,
                          const base::CancellationToken& token);
// Pulls `name`, sending "service:pull" {name, status, completed, total,
// permille} as it goes; answers the overview once the model is offered.
base::Result<Json> pull(state::AppState& s, shell::Shell& shell, const std::string& name,
                        const base::CancellationToken& token);
// Ends the running pull (its command then fails with "已取消").
void cancel_pull(state::AppState& s);

}  // namespace nelvo::commands::service_settings
