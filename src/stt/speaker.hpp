#pragma once
// Speaker labelling by voiceprint: asked for by meeting listening, but no
// speaker-embedding engine exists in this program, so labelling stays off.
#include <filesystem>
#include <optional>

namespace nelvo::stt::speaker {

// Logs why labelling is off when it was asked for and the embedding model is
// installed; returns whether labelling runs (always false).
bool start_labelling(bool requested, const std::optional<std::filesystem::path>& embedding_model);

}  // namespace nelvo::stt::speaker
