#include "lib/voice_service.hpp"

#include "base/log.hpp"
#include "commands/listen.hpp"
#include "listen/stop.hpp"

namespace nelvo::lib {

std::string AppVoiceService::dictation_state() {
  auto* s = managed_.try_get();
  return s ? dictation::status_snapshot(*s->dictation->status).state : "idle";
}

// Dictation cannot be started yet, so there is nothing to stop.
void AppVoiceService::stop_dictation() {
  LOG_INFO("nelvo_lib::dictation", "dictation::stop: not built in this version; nothing done");
}

void AppVoiceService::emit_dictation_state() {
  if (auto* s = managed_.try_get()) dictation::emit_state(shell_, dictation::status_snapshot(*s->dictation->status));
}

void AppVoiceService::stop_listening() {
  auto* s = managed_.try_get();
  if (!s) return;
  s->listen->generation.fetch_add(1);
  listen::stop(*s->listen, true);
}

void AppVoiceService::refresh_voice_status() {
  if (auto* s = managed_.try_get()) commands::listen::refresh_voice_status(shell_, *s);
}

}  // namespace nelvo::lib
