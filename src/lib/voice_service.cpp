#include "lib/voice_service.hpp"

#include "base/log.hpp"
#include "commands/listen.hpp"
#include "listen/stop.hpp"

namespace nelvo::lib {

std::string AppVoiceService::dictation_state() {
  auto* s = managed_.try_get();
  return s ? dictation::status_snapshot(*s->dictation->status).state : "idle";
}

void AppVoiceService::stop_dictation() {
  if (auto* s = managed_.try_get()) (void)dictation::stop(*s->dictation);
}

void AppVoiceService::stop_dictation_detached() {
  if (auto* s = managed_.try_get()) dictation::stop_detached(*s->dictation);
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
