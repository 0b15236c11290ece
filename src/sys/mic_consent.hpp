#pragma once
// Microphone consent. On Linux there is no consent prompt: access counts as
// authorized when the default audio source opens.
#include <memory>

namespace nelvo::sys {

enum class MicAccess { Authorized, Denied, NotDetermined };

class MicConsent {
 public:
  virtual ~MicConsent() = default;
  // The current status, queried anew on every call; may block briefly.
  virtual MicAccess status() = 0;
  // Asks for access where the platform can prompt; blocks until answered.
  virtual bool request() = 0;
};

// Opens (and closes at once) the default PulseAudio source.
MicConsent& system_mic_consent();

}  // namespace nelvo::sys
