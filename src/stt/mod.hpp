#pragma once
// The speech-recognition provider interface, the segment record its workers
// deliver, and the audio queue between a provider and its worker.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "audio/mod.hpp"
#include "base/result.hpp"
#include "base/runtime.hpp"

namespace nelvo::stt {

using audio::AudioChunk;

struct TranscriptSegment {
  std::optional<uint64_t> start_ms;
  std::string text;
  std::optional<uint32_t> speaker;  // no provider of ours tells speakers apart
  uint8_t source = 0;               // 0 microphone, 1 system audio
  bool is_final = false;
  // Where the text ends, when the provider says (the account service's relay
  // passes it on); the program itself reads only the start.
  std::optional<uint64_t> end_ms = std::nullopt;
};

using SegmentCallback = std::function<void(TranscriptSegment)>;
using ErrorCallback = std::function<void(std::string)>;

class SttProvider {
 public:
  // Releasing a provider stops it first.
  virtual ~SttProvider() = default;
  // Starts the one worker thread; refuses while it runs.
  virtual base::Result<void> start(SegmentCallback on_segment, ErrorCallback on_error) = 0;
  // Queues one 16 kHz mono chunk; never blocks. False: refused and dropped.
  virtual bool push_audio(AudioChunk chunk) = 0;
  virtual void stop() = 0;
};

// The unbounded audio queue of one provider run. Sending never blocks; the
// queue closes when its sender goes, and the receiver drains what is queued.
// A worker that waits on something else as well (a socket) installs a waker,
// called under the queue's lock whenever a chunk arrives or the queue closes.
namespace detail {
struct AudioQueueState {
  std::mutex m;
  std::condition_variable cv;
  std::deque<AudioChunk> queue;
  bool closed = false;
  bool receiver_alive = true;
  std::function<void()> waker;
};
}  // namespace detail

class AudioSender {
 public:
  explicit AudioSender(std::shared_ptr<detail::AudioQueueState> s) : s_(std::move(s)) {}
  ~AudioSender();
  AudioSender(const AudioSender&) = delete;
  AudioSender& operator=(const AudioSender&) = delete;
  // False once the receiver has gone.
  bool send(AudioChunk chunk);

 private:
  std::shared_ptr<detail::AudioQueueState> s_;
};

class AudioReceiver {
 public:
  explicit AudioReceiver(std::shared_ptr<detail::AudioQueueState> s) : s_(std::move(s)) {}
  ~AudioReceiver();
  AudioReceiver(AudioReceiver&&) noexcept = default;
  AudioReceiver(const AudioReceiver&) = delete;
  AudioReceiver& operator=(const AudioReceiver&) = delete;

  struct Next {
    std::optional<AudioChunk> chunk;  // nothing: closed and empty
  };
  // A chunk, the end of the queue, or nothing when neither is there yet.
  std::optional<Next> try_next();
  // Waits up to `timeout` for the same.
  std::optional<Next> next_for(base::Duration timeout);
  // The queue has closed and every chunk has been taken; takes nothing.
  bool finished();
  void set_waker(std::function<void()> waker);

 private:
  std::optional<Next> take_locked();
  std::shared_ptr<detail::AudioQueueState> s_;
};

std::pair<std::unique_ptr<AudioSender>, AudioReceiver> audio_queue();

}  // namespace nelvo::stt
