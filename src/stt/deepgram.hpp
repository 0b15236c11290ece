#pragma once
// Deepgram streaming recognition: the provider object and its worker, which
// streams pushed audio over one websocket at a time, keeps it alive, rotates
// it every 20 minutes and reconnects after transient failures.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "base/thread.hpp"
#include "stt/mod.hpp"

namespace nelvo::stt::deepgram {

// Production periods; tests shorten them.
struct Timing {
  std::chrono::milliseconds keep_alive{10'000};
  std::chrono::milliseconds max_connection{1'200'000};
  std::chrono::milliseconds retry_base{100};
  // How long a close frame may take to go out before the connection is dropped.
  std::chrono::milliseconds close_grace{500};
};

inline constexpr const char* kKeepAlive = R"({"type":"KeepAlive"})";
inline constexpr const char* kCloseStream = R"({"type":"CloseStream"})";

// Every byte but ASCII letters, digits and "-._~" as %XX (upper-case hex).
std::string percent_encode(std::string_view text);
// `language` ("zh", "en-US"; empty: Deepgram's default) goes along when given.
std::string request_url(const std::string& endpoint, const std::string& model, const std::string& language = "");


// The segment a text message yields (nothing when it has no usable
// transcript), or the fatal text for a malformed or error message. A result
// with a start and a `duration` also tells its end (start plus duration).
base::Result<std::optional<TranscriptSegment>> read_result(std::string_view message, uint64_t offset_ms,
                                                           uint8_t source);

struct WorkerInput {
  std::string key;
  std::string model;
  std::string endpoint;
  AudioReceiver audio;
  SegmentCallback on_segment;
  ErrorCallback on_error;
  std::shared_ptr<std::atomic<bool>> stop;
  uint8_t source = 0;
  Timing timing;
  std::optional<std::string> ca_file;  // tests: an extra trust root
  // Called after each handshake that succeeded.
  std::function<void()> on_open = nullptr;
  // When the audio ends: ask the service for its last results (CloseStream)
  // and read them until it closes, at most this long. None: end at once, as
  // listening does.
  std::optional<std::chrono::milliseconds> drain_on_close = std::nullopt;
  std::string language = "";
  // net::websocket's loopback owner check (the account service's upstreams).
  bool check_loopback_owner = false;
};

void run_worker(WorkerInput input);

class DeepgramProvider final : public SttProvider {
 public:
  DeepgramProvider(std::string key, std::string model, std::string endpoint, uint8_t source, Timing timing = {},
                   std::optional<std::string> ca_file = std::nullopt);
  ~DeepgramProvider() override;
  base::Result<void> start(SegmentCallback on_segment, ErrorCallback on_error) override;
  bool push_audio(AudioChunk chunk) override;
  void stop() override;

  const std::string& endpoint() const { return endpoint_; }

 private:
  std::string key_;
  std::string model_;
  std::string endpoint_;
  std::shared_ptr<std::atomic<bool>> stop_ = std::make_shared<std::atomic<bool>>(false);
  std::unique_ptr<AudioSender> sender_;
  base::Thread worker_;
  uint8_t source_;
  Timing timing_;
  std::optional<std::string> ca_file_;
};

}  // namespace nelvo::stt::deepgram
