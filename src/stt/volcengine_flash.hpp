#pragma once
// Volcengine file recognition ("flash"): one HTTPS request carrying a whole
// recording as a Base64 WAV inside JSON, answered with the recognised text or
// one user-facing message. Runs on the calling thread; the cancel flag is
// watched every 25 ms and the whole call is bounded by the time-out.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "base/result.hpp"
#include "base/strict_json.hpp"
#include "platform/session.hpp"

namespace nelvo::stt::volcengine_flash {

inline constexpr size_t kMaxSamples = 52'428'778;
inline constexpr size_t kMaxResponse = 2'097'152;
inline constexpr size_t kMaxTextChars = 120'000;
inline constexpr size_t kSliceSamples = 8'192;
// The outcome for a recording without speech.
inline constexpr const char* kNoSpeech = "录音中没有识别到语音。";

struct Options {
  // A copy of the recording's id; the hosted route's Idempotency-Key.
  std::string request_key;
  std::chrono::milliseconds timeout{90'000};
  // net::http's loopback owner check (the account service's upstream).
  bool check_loopback_owner = false;
};

struct Call {
  std::span<const int16_t> samples;  // 16 kHz mono
  // The Volcengine API key, or the hosted account's token on the hosted route.
  std::string api_key;
  std::shared_ptr<std::atomic<bool>> cancel;
  Options options;
  // The route: the hosted session's base URL (from the caller's one copy of
  // the session), or nothing for the direct endpoint.
  std::optional<std::string> hosted_base;
  std::string direct_url;
  std::chrono::milliseconds cancel_poll{25};
};

base::Result<std::string> recognize(const Call& call);

// A call whose route and key both come from `session`, one copy the caller
// took: with a base URL, the account's token to the hosted path; otherwise the
// Volcengine key to the direct endpoint. Reading the two apart could send the
// account's token to the direct host after a sign-out in between.
Call session_call(const platform::Session& session, const std::string& volcengine_key,
                  std::span<const int16_t> samples, std::shared_ptr<std::atomic<bool>> cancel, Options options,
                  std::string direct_url);
base::Result<std::string> recognize(const platform::Session& session, const std::string& volcengine_key,
                                    std::span<const int16_t> samples, std::shared_ptr<std::atomic<bool>> cancel,
                                    Options options, std::string direct_url);

// The JSON request body for `samples`: the WAV file in Base64, encoded block
// by block into one buffer of its final size. `interrupted` is asked before
// every block and at the end; a text it gives ends the encoding with it.
base::Result<std::string> request_body(std::span<const int16_t> samples,
                                       const std::function<std::optional<std::string>()>& interrupted);

// The `RecognitionText` record: its one field `text`, required.
base::Result<std::string> deserialize_recognition_text(const base::strict_json::Value& value);

// The 44-byte header of the WAV file sent for `samples` samples.
std::string wav_header(size_t samples);

}  // namespace nelvo::stt::volcengine_flash
