#pragma once
// Volcengine streaming recognition (also spoken by the hosted speech stream):
// the binary frame codec, the response records, the streaming session worker
// and the provider object.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "base/runtime.hpp"
#include "base/thread.hpp"
#include "stt/mod.hpp"

namespace nelvo::stt::volcengine {

inline constexpr const char* kDurationResource = "volc.seedasr.sauc.duration";
inline constexpr const char* kConcurrentResource = "volc.seedasr.sauc.concurrent";

// ---- frames ----

struct ServerFrame {
  enum class Kind { Response, Error };
  Kind kind = Kind::Response;
  bool last = false;
  uint32_t error_code = 0;
  std::string payload;  // decompressed; responses only
};

// 0x11, the two bytes, 0x00, the big-endian length and the gzip stream
// (level 1, header 1F 8B 08 00 00 00 00 00 04 FF).
base::Result<std::string> encode_frame(uint8_t type_and_flags, uint8_t serialization_and_compression,
                                       std::string_view payload);
base::Result<std::string> full_client_request();
base::Result<std::string> audio_frame(std::span<const int16_t> samples, bool last);
base::Result<ServerFrame> decode_server_frame(std::string_view message);
// The gzip stream of `data` as the frames carry it.
base::Result<std::string> gzip_fast(std::string_view data);

// ---- the same frames from the server's side (the account service) ----

// At most 200 ms of 16 kHz audio in one frame.
inline constexpr size_t kMaxFrameSamples = 3'200;

struct ClientFrame {
  enum class Kind { FullRequest, Audio };
  Kind kind = Kind::Audio;
  bool last = false;    // audio: the last frame of the recognition
  std::string payload;  // decompressed: the request JSON, or little-endian PCM
};

// One client message exactly as the streaming session writes it: a 4-byte
// header (more is skipped), no sequence number, a gzip (or plain) payload that
// fills the message, a request of at most 64 KiB and audio of at most
// kMaxFrameSamples samples once inflated. A text names what is wrong.
base::Result<ClientFrame> decode_client_frame(std::string_view message);
// The full client request's audio must be 16 kHz, 16-bit, one channel.
base::Result<void> check_client_request(std::string_view payload);
// Little-endian PCM bytes (an even count) as samples.
std::vector<int16_t> pcm_samples(std::string_view bytes);
// A full server response (JSON, gzip), flagged last when asked.
base::Result<std::string> response_frame(std::string_view json, bool last);
// An error message frame with its code; the text is for logs, clients do not read it.
std::string error_frame(uint32_t code, std::string_view text);

// ---- response records ----

struct Utterance {
  std::string text;
  uint64_t start_time = 0;
  uint64_t end_time = 0;
  bool definite = false;
};
struct Recognition {
  std::string text;
  std::vector<Utterance> utterances;
};
struct ResponseEnvelope {
  std::optional<int64_t> code;
  std::optional<std::vector<Recognition>> result;  // one object gives one entry
};

base::Result<ResponseEnvelope> parse_response_envelope(std::string_view payload);
base::Result<void> check_response_code(const ResponseEnvelope& envelope);
// The message for a refused handshake.
std::string rejection_message(uint16_t status, const std::optional<std::string>& body, bool hosted);

// ---- session ----

// Production periods; tests shorten them.
struct Timing {
  std::chrono::milliseconds tick{200};
  std::chrono::milliseconds connect{10'000};
  std::chrono::milliseconds send{3'000};
  std::chrono::milliseconds final_wait{2'000};
  std::chrono::milliseconds stop_wait{2'000};
};

struct WorkerContext {
  std::string url;
  std::string api_key;
  std::string resource_id;
  AudioReceiver audio;
  std::shared_ptr<std::atomic<bool>> running;
  SegmentCallback on_segment;
  ErrorCallback on_error;
  base::CancellationToken stop;
  uint8_t source = 0;
  Timing timing;
  std::optional<std::string> ca_file;  // tests: an extra trust root
  // The endpoint is the hosted speech stream: the key is the account's token,
  // sent as a bearer, and a refused handshake may name the service's reason.
  bool hosted = false;
  // Called once the recognition is open (the request has gone out).
  std::function<void()> on_open = nullptr;
  // net::websocket's loopback owner check (the account service's upstreams).
  bool check_loopback_owner = false;
};

void run_worker(WorkerContext context);

// ---- provider ----

class VolcengineProvider final : public SttProvider {
 public:
  // `hosted`: the endpoint is the hosted speech stream (the factory decides it
  // from the signed-in session; the provider never reads the session).
  VolcengineProvider(std::string api_key, std::string model, std::string endpoint, bool hosted, uint8_t source,
                     Timing timing = {}, std::optional<std::string> ca_file = std::nullopt);
  ~VolcengineProvider() override;
  base::Result<void> start(SegmentCallback on_segment, ErrorCallback on_error) override;
  bool push_audio(AudioChunk chunk) override;
  void stop() override;

  const std::string& endpoint() const { return endpoint_; }

 private:
  std::optional<base::Receiver<bool>> completion_;
  std::string api_key_;
  std::string model_;
  std::string endpoint_;
  bool hosted_;
  base::CancellationToken token_;
  // A fresh flag per start: a late worker of an earlier run clears only its own.
  std::shared_ptr<std::atomic<bool>> running_ = std::make_shared<std::atomic<bool>>(false);
  std::unique_ptr<AudioSender> sender_;
  base::Thread worker_;
  uint8_t source_;
  Timing timing_;
  std::optional<std::string> ca_file_;
};

}  // namespace nelvo::stt::volcengine
