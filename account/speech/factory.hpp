#pragma once
// The recogniser the operator's settings name ([speech] recognizer).
#include <memory>

#include "account/settings.hpp"
#include "account/speech/recognizer.hpp"
#include "base/result.hpp"

namespace nelvo::account::speech {

// Nothing for "none"; a text when the one named cannot be set up (its key is
// missing, or it is not part of this build).
base::Result<std::shared_ptr<Recognizer>> make_recognizer(const SpeechSettings& settings);

}  // namespace nelvo::account::speech
