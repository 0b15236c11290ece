#pragma once
// One recognition on the speech stream, from the server's side of the binary
// frame protocol the program's streaming session speaks: the full client
// request first, then audio frames until the client drops the socket (its
// usual end) or sends the last frame (answered by the response flagged last
// in time). A recognition thread feeds the connection's decoder while the
// handler's thread keeps reading, so a decoder that lags never stalls the
// client; past the backlog limit the connection ends with an error frame.
// A connection that sends no audio for a while (a paused meeting) gives its
// decoder back and stays open; its next audio opens another, which goes on
// from the first one's cepstral mean and times.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "account/http_server.hpp"
#include "account/speech/charge.hpp"
#include "account/speech/decoders.hpp"
#include "account/speech/recognizer.hpp"
#include "base/thread.hpp"

namespace nelvo::account::speech {

// Error frame codes (the program shows them in its failure text).
inline constexpr uint32_t kCodeBadRequest = 45000001;
inline constexpr uint32_t kCodeBadFormat = 45000151;
inline constexpr uint32_t kCodeNoCredits = 45000402;
inline constexpr uint32_t kCodeBusy = 55000031;
inline constexpr uint32_t kCodeRecognitionFailed = 55000001;

struct StreamLimits {
  // The program sends its request as soon as it is connected.
  std::chrono::milliseconds first_frame{10'000};
  // The program waits 2 s for the last response after its last frame.
  std::chrono::milliseconds last_answer{1'800};
  // After the end, how long the client may take to leave.
  std::chrono::milliseconds linger{5'000};
  uint64_t max_backlog = 30 * kSampleRate;
  uint64_t lag_warning = 3 * kSampleRate;
  // No audio this long gives the decoder back.
  std::chrono::milliseconds idle{15'000};
};

// The text of the error frame that ends a paused connection whose audio
// came back while every decoder was taken.
inline constexpr const char* kCooldown = "UPSTREAM_COOLDOWN";

// Sends the responses of one connection: utterances as the program accepts
// them (sorted, times in order, no definite one ending at or before the one
// before), error frames, and nothing once the recognition has ended.
class Responder {
 public:
  void attach(WebsocketPeer& peer);
  void results(std::vector<Utterance> utterances, bool last);
  void error(uint32_t code, std::string_view text);
  bool ended() const;

 private:
  bool send(const std::vector<Json>& utterances, bool last);
  std::mutex m_;
  WebsocketPeer* peer_ = nullptr;
  // Read without the lock, which a send to a slow client holds.
  std::atomic<bool> ended_ = false;
  std::optional<uint64_t> last_definite_end_;
};

class StreamSession {
 public:
  StreamSession(Recognizer& recognizer, SpeechCharge& charge, DecoderCap& decoders, StreamLimits limits = {});
  ~StreamSession();
  StreamSession(const StreamSession&) = delete;
  StreamSession& operator=(const StreamSession&) = delete;

  // Opens the connection's decoder on its recognition thread, on `lease`.
  base::Result<void> open(DecoderCap::Lease lease);
  // Reads the client's frames until the recognition ends, then books what it cost.
  void run(WebsocketPeer& peer, const base::CancellationToken& gone);

 private:
  void recognise(std::unique_ptr<Decoder> decoder);
  // Feeds the decoder until the recognition ends (false) or the audio paused (true).
  bool feed(Decoder& decoder);
  // Gives the decoder back; false when the recognition ended meanwhile.
  bool give_back(std::unique_ptr<Decoder> decoder);
  // Waits for the audio after a pause and opens the next decoder.
  std::unique_ptr<Decoder> reopen();
  // Sends a decoder's results on the connection's own time line.
  void send(std::vector<Utterance> utterances, bool last);
  // A decoder for the next audio, when the last was given back; false when
  // every decoder of the service is taken.
  bool have_decoder();
  // False when the backlog went over its limit.
  bool queue(std::vector<int16_t> samples, bool last);
  void answer_last();
  void end_recognition();
  void linger(WebsocketPeer& peer, const base::CancellationToken& gone);

  Recognizer& recognizer_;
  SpeechCharge& charge_;
  DecoderCap& decoders_;
  StreamLimits limits_;
  Responder responder_;
  base::Thread thread_;

  std::mutex m_;
  std::condition_variable cv_;
  std::deque<int16_t> backlog_;
  bool input_ended_ = false;
  // The decoder has results of its own to collect.
  bool results_waiting_ = false;
  bool stop_ = false;
  bool done_ = false;
  bool failed_ = false;
  uint64_t decoded_ = 0;
  uint64_t received_ = 0;
  uint64_t next_lag_log_ = 0;
  std::chrono::steady_clock::time_point last_audio_;
  // The decoder's place among the service's decoders; none while paused.
  std::optional<DecoderCap::Lease> lease_;
  bool paused_ = false;
  bool giving_back_ = false;

  // The recognition thread's own.
  std::vector<float> mean_;
  uint64_t offset_ms_ = 0;  // where the open decoder's audio starts
};

}  // namespace nelvo::account::speech
