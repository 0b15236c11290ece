#pragma once
// Meeting listening and dictation as the shared state, the gate, the core
// commands, the exit clean-up and the hosted sign-out reach them.
#include "listen/service.hpp"
#include "shell/shell.hpp"
#include "state.hpp"

namespace nelvo::lib {

class AppVoiceService final : public listen::VoiceService {
 public:
  AppVoiceService(shell::Shell& shell, state::Managed& managed) : shell_(shell), managed_(managed) {}

  std::string dictation_state() override;
  void stop_dictation() override;
  void stop_dictation_detached() override;
  void emit_dictation_state() override;
  // Raises the listen generation and stops with finalisation, publishing no state.
  void stop_listening() override;
  void refresh_voice_status() override;

 private:
  shell::Shell& shell_;
  state::Managed& managed_;
};

}  // namespace nelvo::lib
