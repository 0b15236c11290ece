#pragma once
// A Deepgram listening service that hears the audio it is sent: when speech
// begins it answers an interim result, and once a stretch of speech has been
// followed by half a second of quiet, the final one.
#include <string>

#include "support/ws_server.hpp"

namespace nelvo::testing {

struct DeepgramSpeech {
  std::string interim;
  std::string final_text;
  // The connection handler for a WsServer.
  void serve(WsSession& session) const;
};

}  // namespace nelvo::testing
