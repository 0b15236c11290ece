#include "account/speech/upstream.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>

#include "account/speech/charge.hpp"
#include "base/log.hpp"
#include "base/thread.hpp"
#include "stt/deepgram.hpp"
#include "stt/volcengine.hpp"
#include "stt/volcengine_flash.hpp"

namespace nelvo::account::speech {
namespace {

using std::chrono::steady_clock;

constexpr const char* kLog = "nelvo_lib::account::speech";
constexpr const char* kDeepgramModel = "nova-2";

enum class Kind { Volcengine, Deepgram };

// What the program's worker hands to its callbacks.
struct Inbox {
  std::mutex m;
  std::condition_variable cv;
  std::vector<stt::TranscriptSegment> segments;
  std::optional<std::string> error;
  bool open = false;
  bool ended = false;
  // The stream's recognition thread, told when there is something to collect.
  std::function<void()> wake;

  void notify() {
    if (wake) wake();
    cv.notify_all();
  }
};

// One upstream recognition: the program's streaming worker on its own
// thread, fed with the connection's audio, its segments read as utterances.
class RelayDecoder final : public Decoder {
 public:
  RelayDecoder(Kind kind, const SpeechSettings& settings, std::chrono::milliseconds finish_wait)
      : kind_(kind), settings_(settings), finish_wait_(finish_wait) {}

  ~RelayDecoder() override { end_worker(); }

  // Starts the worker and waits until it is open or has failed.
  base::Result<void> start(std::chrono::milliseconds open_wait) {
    auto [sender, receiver] = stt::audio_queue();
    sender_ = std::move(sender);
    auto inbox = inbox_;
    stt::SegmentCallback on_segment = [inbox](stt::TranscriptSegment s) {
      std::lock_guard lock(inbox->m);
      inbox->segments.push_back(std::move(s));
      inbox->notify();
    };
    stt::ErrorCallback on_error = [inbox](std::string e) {
      std::lock_guard lock(inbox->m);
      if (!inbox->error) inbox->error = std::move(e);
      inbox->notify();
    };
    auto on_open = [inbox] {
      std::lock_guard lock(inbox->m);
      inbox->open = true;
      inbox->cv.notify_all();
    };
    std::move_only_function<void()> body;
    if (kind_ == Kind::Volcengine) {
      stt::volcengine::Timing timing;
      timing.final_wait = finish_wait_ * 4 / 5;
      stt::volcengine::WorkerContext ctx{settings_.volcengine_stream_url,
                                         settings_.volcengine_key.value_or(""),
                                         stt::volcengine::kDurationResource,
                                         std::move(receiver),
                                         std::make_shared<std::atomic<bool>>(true),
                                         std::move(on_segment),
                                         std::move(on_error),
                                         volcengine_stop_,
                                         0,
                                         timing,
                                         std::nullopt,
                                         false,
                                         std::move(on_open)};
      ctx.check_loopback_owner = true;  // every user's audio goes there
      body = [ctx = std::move(ctx)]() mutable { stt::volcengine::run_worker(std::move(ctx)); };
    } else {
      stt::deepgram::WorkerInput in{settings_.deepgram_key.value_or(""),
                                    kDeepgramModel,
                                    settings_.deepgram_url,
                                    std::move(receiver),
                                    std::move(on_segment),
                                    std::move(on_error),
                                    deepgram_stop_,
                                    0,
                                    {},
                                    std::nullopt,
                                    std::move(on_open),
                                    finish_wait_,
                                    settings_.language};
      in.check_loopback_owner = true;
      body = [in = std::move(in)]() mutable { stt::deepgram::run_worker(std::move(in)); };
    }
    auto thread = base::Thread::spawn(
        [body = std::move(body), inbox]() mutable {
          body();
          std::lock_guard lock(inbox->m);
          inbox->ended = true;
          inbox->cv.notify_all();
        },
        base::kWorkerStack, "speech-upstream");
    if (!thread) return base::err("the upstream worker could not start: " + thread.error());
    thread_ = std::move(*thread);
    std::unique_lock lock(inbox_->m);
    inbox_->cv.wait_for(lock, open_wait, [&] { return inbox_->open || inbox_->error || inbox_->ended; });
    if (inbox_->open && !inbox_->error) return {};
    return base::err(inbox_->error.value_or("the upstream did not open in time"));
  }

  void on_results(std::function<void()> wake) override {
    std::lock_guard lock(inbox_->m);
    inbox_->wake = std::move(wake);
  }

  base::Result<std::vector<Utterance>> feed(std::span<const int16_t> samples) override {
    {
      std::lock_guard lock(inbox_->m);
      if (inbox_->error) return base::err(*inbox_->error);
    }
    if (!samples.empty()) sender_->send({std::vector<int16_t>(samples.begin(), samples.end()), 16000, 1});
    fed_ += samples.size();
    return take();
  }

  base::Result<std::vector<Utterance>> finish() override {
    // A closed queue makes the worker send the rest and its end, then read the last results.
    sender_.reset();
    {
      std::unique_lock lock(inbox_->m);
      if (!inbox_->cv.wait_for(lock, finish_wait_, [&] { return inbox_->ended; })) {
        LOG_WARN(kLog, "speech: the upstream's last results did not come in time");
      }
    }
    end_worker();
    auto out = take();
    // What the upstream still had open at its end counts as said.
    if (open_interim_) {
      out.push_back(*open_interim_);
      out.back().definite = true;
      open_interim_.reset();
    }
    return out;
  }

 private:
  void end_worker() {
    volcengine_stop_.cancel();
    deepgram_stop_->store(true);
    sender_.reset();
    if (thread_.joinable()) thread_.join();
  }

  std::vector<Utterance> take() {
    std::vector<stt::TranscriptSegment> got;
    {
      std::lock_guard lock(inbox_->m);
      got.swap(inbox_->segments);
    }
    const uint64_t fed_ms = fed_ * 1000 / kSampleRate;
    std::vector<Utterance> out;
    for (auto& s : got) {
      // A result without times spans what came since the last definite one.
      const uint64_t start = s.start_ms.value_or(last_definite_end_.value_or(0));
      const uint64_t end = std::max(start, s.end_ms.value_or(fed_ms));
      Utterance u{std::move(s.text), start, end, s.is_final};
      if (u.definite) {
        last_definite_end_ = end;
        open_interim_.reset();
      } else {
        open_interim_ = u;
      }
      out.push_back(std::move(u));
    }
    return out;
  }

  Kind kind_;
  const SpeechSettings& settings_;
  std::chrono::milliseconds finish_wait_;
  std::shared_ptr<Inbox> inbox_ = std::make_shared<Inbox>();
  std::unique_ptr<stt::AudioSender> sender_;
  base::CancellationToken volcengine_stop_;
  std::shared_ptr<std::atomic<bool>> deepgram_stop_ = std::make_shared<std::atomic<bool>>(false);
  base::Thread thread_;
  uint64_t fed_ = 0;
  std::optional<uint64_t> last_definite_end_;
  std::optional<Utterance> open_interim_;
};

bool ascii_edge(char c) { return static_cast<unsigned char>(c) < 0x80; }

// Sentences of a whole recording in one text: a space between words of
// scripts that use one, none between Chinese sentences.
std::string join(const std::vector<Utterance>& utterances) {
  std::string out;
  for (const auto& u : utterances) {
    if (!u.definite || u.text.empty()) continue;
    if (!out.empty() && ascii_edge(out.back()) && ascii_edge(u.text.front())) out += ' ';
    out += u.text;
  }
  return out;
}

class Upstream final : public Recognizer {
 public:
  Upstream(Kind kind, SpeechSettings settings, UpstreamTiming timing)
      : kind_(kind), settings_(std::move(settings)), timing_(timing) {}

  base::Result<std::unique_ptr<Decoder>> open() override {
    auto decoder = open_decoder(timing_.finish);
    if (!decoder) return std::unexpected(decoder.error());
    return std::unique_ptr<Decoder>(std::move(*decoder));
  }

  base::Result<std::string> recognize(std::span<const int16_t> samples, const base::CancellationToken& token) override {
    if (kind_ == Kind::Volcengine) return recognize_file(samples, token);
    // Deepgram has the program's streaming client only: the recording goes through it whole.
    auto decoder = open_decoder(timing_.recording);
    if (!decoder) return std::unexpected(decoder.error());
    std::vector<Utterance> said;
    for (size_t at = 0; at < samples.size(); at += stt::volcengine::kMaxFrameSamples) {
      if (token.is_cancelled()) return base::err("the recognition was cancelled");
      auto part = (*decoder)->feed(samples.subspan(at, std::min(stt::volcengine::kMaxFrameSamples, samples.size() - at)));
      if (!part) return std::unexpected(part.error());
      said.insert(said.end(), part->begin(), part->end());
    }
    auto rest = (*decoder)->finish();
    if (!rest) return std::unexpected(rest.error());
    said.insert(said.end(), rest->begin(), rest->end());
    return join(said);
  }

 private:
  base::Result<std::unique_ptr<RelayDecoder>> open_decoder(std::chrono::milliseconds finish_wait) {
    auto decoder = std::make_unique<RelayDecoder>(kind_, settings_, finish_wait);
    if (auto opened = decoder->start(timing_.open); !opened) {
      LOG_WARN(kLog, "speech: the upstream recogniser failed to open: {}", opened.error());
      return std::unexpected(opened.error());
    }
    return decoder;
  }

  base::Result<std::string> recognize_file(std::span<const int16_t> samples, const base::CancellationToken& token) {
    namespace flash = stt::volcengine_flash;
    flash::Call call;
    call.samples = samples;
    call.api_key = settings_.volcengine_key.value_or("");
    call.cancel = std::make_shared<std::atomic<bool>>(false);
    call.options.timeout = timing_.recording;
    call.direct_url = settings_.volcengine_flash_url;
    call.options.check_loopback_owner = true;
    auto cancelled = token.on_cancel([flag = call.cancel] { flag->store(true); });
    auto text = flash::recognize(call);
    if (!text && text.error() == flash::kNoSpeech) return std::string();
    if (!text) LOG_WARN(kLog, "speech: the upstream file recognition failed: {}", text.error());
    return text;
  }

  Kind kind_;
  SpeechSettings settings_;
  UpstreamTiming timing_;
};

}  // namespace

std::shared_ptr<Recognizer> volcengine_recognizer(const SpeechSettings& settings, UpstreamTiming timing) {
  return std::make_shared<Upstream>(Kind::Volcengine, settings, timing);
}

std::shared_ptr<Recognizer> deepgram_recognizer(const SpeechSettings& settings, UpstreamTiming timing) {
  return std::make_shared<Upstream>(Kind::Deepgram, settings, timing);
}

}  // namespace nelvo::account::speech
