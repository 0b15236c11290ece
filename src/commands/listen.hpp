#pragma once
// The listen commands: status, start, stop, reset, pause, resume and the
// microphone switch, and the voice readiness refresh over the application state.
#include <memory>

#include "base/result.hpp"
#include "listen/events.hpp"
#include "listen/readiness.hpp"
#include "listen/sources.hpp"
#include "shell/shell.hpp"
#include "state.hpp"

namespace nelvo::commands::listen {

using nelvo::listen::ListenStatus;

nelvo::listen::AppHandle app_handle(shell::Shell& shell, state::AppState& s);
// The backend with the real PulseAudio sources and speech factory in its empty
// members; the factory labels speakers when asked (listening does, dictation not).
nelvo::listen::Backend backend(state::AppState& s, bool speaker_labels = true);
nelvo::listen::SpeechSetup speech_setup(state::AppState& s);
// Fresh copies of the live configuration and key store on every call.
nelvo::listen::SettingsSource settings_source(std::weak_ptr<state::AppState> weak);

// "listen:state" to "bar", then the tray refresh.
void emit_listen_state(shell::Shell& shell, state::AppState& s, const ListenStatus& copy);

void refresh_voice_status(shell::Shell& shell, state::AppState& s);

shell::Json listen_status(shell::Shell& shell, state::AppState& s);
base::Result<shell::Json> listen_start(shell::Shell& shell, std::shared_ptr<state::AppState> s);
base::Result<void> listen_stop(shell::Shell& shell, state::AppState& s);
base::Result<void> listen_reset(shell::Shell& shell, state::AppState& s);
void listen_pause(shell::Shell& shell, state::AppState& s);
void listen_resume(shell::Shell& shell, state::AppState& s);
base::Result<void> listen_microphone_stop(shell::Shell& shell, state::AppState& s);

}  // namespace nelvo::commands::listen
