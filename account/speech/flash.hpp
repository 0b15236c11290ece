#pragma once
// One recording on the flash route, as the program's file-recognition client
// sends it: a 16 kHz mono 16-bit WAV in Base64 inside JSON, answered 2xx with
// the business status in X-Api-Status-Code ("20000000" with `result.text`,
// "20000003" when nothing was said), or a refusal with a message.
#include <chrono>
#include <cstdint>
#include <string_view>
#include <vector>

#include "account/http_server.hpp"
#include "account/speech/charge.hpp"
#include "account/speech/decoders.hpp"
#include "account/speech/recognizer.hpp"
#include "base/crypto.hpp"

namespace nelvo::account::speech {

// The program's cap: 100 MiB of WAV, a third more in Base64.
inline constexpr size_t kMaxWavBytes = 104'857'600;
inline constexpr size_t kFlashBodyLimit = base::crypto::base64_length(kMaxWavBytes) + 64 * 1024;
inline constexpr const char* kFlashResource = "volc.bigasr.auc_turbo";

// The samples of a request body; a text when it is not such a recording.
base::Result<std::vector<int16_t>> flash_samples(std::string_view body);

// Recognises the body's recording on the decoders it takes from `decoders`
// (429 when they are not free), answering within `deadline` (the client
// gives each recording 90 s) or when the client leaves; charges the recording
// as one source when it was recognised.
HttpResponse answer_flash(Recognizer& recognizer, DecoderCap& decoders, SpeechCharge& charge, std::string_view body,
                          const base::CancellationToken& gone, std::chrono::milliseconds deadline);

}  // namespace nelvo::account::speech
