#include "stt/speaker.hpp"

#include "base/log.hpp"

namespace nelvo::stt::speaker {

bool start_labelling(bool requested, const std::optional<std::filesystem::path>& embedding_model) {
  std::error_code ec;
  if (requested && embedding_model && std::filesystem::exists(*embedding_model, ec)) {
    LOG_WARN("nelvo_lib::stt::speaker", "speaker embedding model failed to load; diarization disabled");
  }
  return false;
}

}  // namespace nelvo::stt::speaker
