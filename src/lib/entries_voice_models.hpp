#pragma once
// Entries of the voice-model and voiceprint commands.
#include "lib/commands.hpp"

namespace nelvo::lib {

#define NELVO_VOICE_MODEL_ENTRIES(X) \
  X(voice_models_catalog)            \
  X(whisper_status)                  \
  X(whisper_download)                \
  X(whisper_cancel_download)         \
  X(whisper_remove_model)            \
  X(sherpa_status)                   \
  X(sherpa_download)                 \
  X(sherpa_remove_model)             \
  X(sherpa_cancel_download)          \
  X(voiceprint_status)               \
  X(voice_enroll_start)              \
  X(voice_enroll_stop)               \
  X(voice_enroll_cancel)             \
  X(voiceprint_remove)

#define NELVO_DECLARE_VOICE_MODEL_ENTRY(name) base::Result<Json> invoke_##name(CommandContext& ctx);
NELVO_VOICE_MODEL_ENTRIES(NELVO_DECLARE_VOICE_MODEL_ENTRY)
#undef NELVO_DECLARE_VOICE_MODEL_ENTRY

}  // namespace nelvo::lib
