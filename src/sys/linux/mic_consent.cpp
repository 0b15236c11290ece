#include "sys/mic_consent.hpp"

#include <pulse/error.h>
#include <pulse/simple.h>

namespace nelvo::sys {
namespace {

class PulseMicConsent : public MicConsent {
 public:
  MicAccess status() override {
    pa_sample_spec spec{PA_SAMPLE_S16LE, 16000, 1};
    int error = 0;
    pa_simple* s = pa_simple_new(nullptr, "Orlendo", PA_STREAM_RECORD, nullptr, "microphone check", &spec, nullptr,
                                 nullptr, &error);
    if (!s) return error == PA_ERR_ACCESS ? MicAccess::Denied : MicAccess::NotDetermined;
    pa_simple_free(s);
    return MicAccess::Authorized;
  }
  // PulseAudio has no consent prompt: asking is opening the source once more.
  bool request() override { return status() == MicAccess::Authorized; }
};

}  // namespace

MicConsent& system_mic_consent() {
  static PulseMicConsent consent;
  return consent;
}

}  // namespace nelvo::sys
