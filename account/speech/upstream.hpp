#pragma once
// The operator's speech account as the service's recogniser. Streams go
// through the program's own streaming clients on the upstream side: the
// Volcengine frame session with the operator's key (never a user's token) or
// the Deepgram session, their utterances and times passed on as they come.
// Recordings go to Volcengine's file recognition through the program's client
// in its direct mode; Deepgram gets them streamed whole.
#include <chrono>
#include <memory>

#include "account/settings.hpp"
#include "account/speech/recognizer.hpp"

namespace nelvo::account::speech {

struct UpstreamTiming {
  // How long the upstream may take to open before it counts as failed.
  std::chrono::milliseconds open{8'000};
  // After the last audio of a stream, for the upstream's last words (the
  // client waits 2 s for its last response).
  std::chrono::milliseconds finish{1'500};
  // A recording: the whole of it, in time for the client's 90 s.
  std::chrono::milliseconds recording{80'000};
};

// Both need their key in the settings (the factory checks it).
std::shared_ptr<Recognizer> volcengine_recognizer(const SpeechSettings& settings, UpstreamTiming timing = {});
std::shared_ptr<Recognizer> deepgram_recognizer(const SpeechSettings& settings, UpstreamTiming timing = {});

}  // namespace nelvo::account::speech
