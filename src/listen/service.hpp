#pragma once
// What the shared state, the gate, the core commands and the exit clean-up call
// in meeting listening and dictation.
#include <string>

namespace nelvo::listen {

// Meeting listening and dictation.
class VoiceService {
 public:
  virtual ~VoiceService() = default;
  virtual std::string dictation_state() = 0;
  // Stops dictation and discards its text.
  virtual void stop_dictation() = 0;
  // The same without waiting for the dictation worker to end.
  virtual void stop_dictation_detached() = 0;
  virtual void emit_dictation_state() = 0;
  // Bumps the stop counter, then stops with finalisation.
  virtual void stop_listening() = 0;
  virtual void refresh_voice_status() = 0;
};

}  // namespace nelvo::listen
