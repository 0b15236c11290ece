#include "account/speech/stream.hpp"

#include <algorithm>
#include <future>

#include "base/log.hpp"
#include "base/text.hpp"
#include "stt/volcengine.hpp"

namespace nelvo::account::speech {
namespace {

namespace volc = stt::volcengine;

constexpr const char* kLog = "nelvo_lib::account::speech";
// A decoder is fed at most a second at a time, so a stop is seen soon.
constexpr size_t kFeedSamples = kSampleRate;
constexpr size_t kMaxTextBytes = 32 * 1024;
// Well under the program's 1 MiB per payload, escapes included.
constexpr size_t kFrameBudget = 256 * 1024;
// Whatever a plugged-in decoder needs: the system's usual thread stack.
constexpr size_t kRecognitionStack = 8 * 1024 * 1024;

double seconds(uint64_t samples) { return static_cast<double>(samples) / kSampleRate; }

// Reads until the client leaves or `limit` passes.
void read_until_gone(WebsocketPeer& peer, const base::CancellationToken& gone, std::chrono::milliseconds limit) {
  base::CancellationToken wait = gone.child();
  base::Timer timer([wait] { wait.cancel(); });
  timer.start(limit);
  while (peer.read(wait)) {
  }
}

}  // namespace

// ---- responses ----

void Responder::attach(WebsocketPeer& peer) {
  std::lock_guard lock(m_);
  peer_ = &peer;
}

bool Responder::ended() const { return ended_; }

void Responder::results(std::vector<Utterance> utterances, bool last) {
  std::lock_guard lock(m_);
  if (ended_ || !peer_) return;
  // The program sorts each message's utterances this way before it reads them.
  std::stable_sort(utterances.begin(), utterances.end(), [](const Utterance& a, const Utterance& b) {
    return std::pair(a.start_ms, a.end_ms) < std::pair(b.start_ms, b.end_ms);
  });
  std::vector<Json> batch;
  size_t bytes = 0;
  for (const auto& u : utterances) {
    std::string text = base::text::trim(base::text::decode_lossy(u.text));
    text.resize(base::text::utf8_boundary(text, kMaxTextBytes));
    if (text.empty()) continue;
    const uint64_t end = std::max(u.end_ms, u.start_ms);
    // The program drops what ends at or before the last definite end.
    if (last_definite_end_ && end <= *last_definite_end_) continue;
    if (u.definite) last_definite_end_ = end;
    Json item = {{"text", std::move(text)}, {"start_time", u.start_ms}, {"end_time", end}, {"definite", u.definite}};
    const size_t size = 2 * item.dump().size();  // the text shows twice in a response
    if (!batch.empty() && bytes + size > kFrameBudget) {
      if (!send(batch, false)) return;
      batch.clear();
      bytes = 0;
    }
    batch.push_back(std::move(item));
    bytes += size;
  }
  if (batch.empty() && !last) return;
  send(batch, last);
}

bool Responder::send(const std::vector<Json>& utterances, bool last) {
  std::string text;
  for (const auto& u : utterances) {
    if (!text.empty()) text += ' ';
    text += u["text"].get<std::string>();
  }
  Json body = {{"result", {{"text", text}, {"utterances", utterances}}}};
  auto frame = volc::response_frame(body.dump(-1, ' ', false, Json::error_handler_t::replace), last);
  if (!frame || !peer_->send_binary(std::move(*frame))) {
    ended_ = true;
    return false;
  }
  if (last) ended_ = true;
  return true;
}

void Responder::error(uint32_t code, std::string_view text) {
  std::lock_guard lock(m_);
  if (ended_ || !peer_) return;
  ended_ = true;
  peer_->send_binary(volc::error_frame(code, text));
}

// ---- one connection ----

StreamSession::StreamSession(Recognizer& recognizer, SpeechCharge& charge, DecoderCap& decoders, StreamLimits limits)
    : recognizer_(recognizer), charge_(charge), decoders_(decoders), limits_(limits) {}

StreamSession::~StreamSession() { end_recognition(); }

base::Result<void> StreamSession::open(DecoderCap::Lease lease) {
  {
    std::lock_guard lock(m_);
    lease_.emplace(std::move(lease));
  }
  auto opened = std::make_shared<std::promise<base::Result<void>>>();
  auto result = opened->get_future();
  // The decoders live and die on this thread.
  auto thread = base::Thread::spawn(
      [this, opened] {
        auto decoder = recognizer_.open();
        if (!decoder) {
          {
            std::lock_guard lock(m_);
            done_ = true;
            lease_.reset();
          }
          opened->set_value(base::err(decoder.error()));
          return;
        }
        opened->set_value({});
        recognise(std::move(*decoder));
      },
      kRecognitionStack, "speech-decode");
  if (!thread) return base::err("the recognition thread could not start: " + thread.error());
  thread_ = std::move(*thread);
  return result.get();
}

void StreamSession::recognise(std::unique_ptr<Decoder> decoder) {
  while (decoder && feed(*decoder) && give_back(std::move(decoder))) decoder = reopen();
  decoder.reset();
  {
    std::lock_guard lock(m_);
    done_ = true;
    lease_.reset();
  }
  cv_.notify_all();
}

bool StreamSession::feed(Decoder& decoder) {
  {
    // The pause counts from when the decoder is ready: loading it takes a while.
    std::lock_guard lock(m_);
    last_audio_ = std::max(last_audio_, std::chrono::steady_clock::now());
  }
  decoder.on_results([this] {
    {
      std::lock_guard lock(m_);
      results_waiting_ = true;
    }
    cv_.notify_all();
  });
  for (;;) {
    std::vector<int16_t> take;
    bool finish = false;
    {
      std::unique_lock lock(m_);
      const auto work = [&] { return stop_ || !backlog_.empty() || input_ended_ || results_waiting_; };
      if (!cv_.wait_until(lock, last_audio_ + limits_.idle, work)) {
        giving_back_ = true;
        return true;
      }
      if (stop_) return false;
      results_waiting_ = false;
      const auto n = static_cast<std::ptrdiff_t>(std::min(backlog_.size(), kFeedSamples));
      take.assign(backlog_.begin(), backlog_.begin() + n);
      backlog_.erase(backlog_.begin(), backlog_.begin() + n);
      // Nothing left to feed once the input has ended: the rest comes out definite.
      finish = take.empty() && input_ended_;
    }
    auto out = finish ? decoder.finish() : decoder.feed(take);
    if (!out) {
      LOG_WARN(kLog, "speech: recognition failed: {}", out.error());
      {
        std::lock_guard lock(m_);
        failed_ = true;
      }
      responder_.error(kCodeRecognitionFailed, "recognition failed");
      return false;
    }
    {
      std::lock_guard lock(m_);
      decoded_ += take.size();
    }
    send(std::move(*out), finish);
    if (finish) return false;
  }
}

bool StreamSession::give_back(std::unique_ptr<Decoder> decoder) {
  auto rest = decoder->finish();
  if (rest) send(std::move(*rest), false);
  mean_ = decoder->measured_mean();
  decoder.reset();
  {
    std::lock_guard lock(m_);
    lease_.reset();
    paused_ = true;
    giving_back_ = false;
    offset_ms_ = decoded_ * 1000 / kSampleRate;
  }
  cv_.notify_all();
  LOG_INFO(kLog, "speech: a connection without audio for {:.1f} s gave back its decoder",
           std::chrono::duration<double>(limits_.idle).count());
  if (!rest) {
    LOG_WARN(kLog, "speech: recognition failed: {}", rest.error());
    responder_.error(kCodeRecognitionFailed, "recognition failed");
    return false;
  }
  return true;
}

std::unique_ptr<Decoder> StreamSession::reopen() {
  {
    std::unique_lock lock(m_);
    cv_.wait(lock, [&] { return stop_ || !backlog_.empty() || input_ended_; });
    if (stop_) return nullptr;
    if (backlog_.empty()) {
      // The last frame, with no audio after the pause.
      lock.unlock();
      responder_.results({}, true);
      return nullptr;
    }
  }
  auto decoder = recognizer_.open_from(mean_);
  if (!decoder) {
    LOG_WARN(kLog, "speech: a paused connection's decoder could not open again: {}", decoder.error());
    {
      std::lock_guard lock(m_);
      failed_ = true;
    }
    responder_.error(kCodeRecognitionFailed, "recognition failed");
    return nullptr;
  }
  return std::move(*decoder);
}

void StreamSession::send(std::vector<Utterance> utterances, bool last) {
  for (auto& u : utterances) {
    u.start_ms += offset_ms_;
    u.end_ms += offset_ms_;
  }
  responder_.results(std::move(utterances), last);
}

bool StreamSession::have_decoder() {
  std::unique_lock lock(m_);
  cv_.wait(lock, [&] { return !giving_back_; });
  if (!paused_) return true;
  auto lease = decoders_.take();
  if (!lease) return false;
  lease_.emplace(std::move(*lease));
  paused_ = false;
  return true;
}

bool StreamSession::queue(std::vector<int16_t> samples, bool last) {
  std::lock_guard lock(m_);
  if (!samples.empty()) last_audio_ = std::chrono::steady_clock::now();
  backlog_.insert(backlog_.end(), samples.begin(), samples.end());
  input_ended_ = input_ended_ || last;
  cv_.notify_all();
  const uint64_t behind = backlog_.size();
  if (behind > limits_.max_backlog) {
    LOG_WARN(kLog, "speech: the recogniser fell {:.1f} s behind; the connection ends", seconds(behind));
    failed_ = true;
    return false;
  }
  if (behind < limits_.lag_warning) {
    next_lag_log_ = 0;
  } else if (behind >= next_lag_log_) {
    LOG_WARN(kLog, "speech: the recogniser is {:.1f} s behind on a connection", seconds(behind));
    next_lag_log_ = behind + 5 * kSampleRate;
  }
  return true;
}

void StreamSession::answer_last() {
  std::unique_lock lock(m_);
  if (cv_.wait_for(lock, limits_.last_answer, [&] { return done_; })) return;
  // The client stops waiting soon: it gets its last response without the rest.
  stop_ = true;
  failed_ = true;
  cv_.notify_all();
  lock.unlock();
  LOG_WARN(kLog, "speech: the recogniser had not caught up by the last frame's deadline; its rest is dropped");
  responder_.results({}, true);
}

void StreamSession::end_recognition() {
  {
    std::lock_guard lock(m_);
    stop_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void StreamSession::run(WebsocketPeer& peer, const base::CancellationToken& gone) {
  responder_.attach(peer);
  auto refuse = [&](uint32_t code, std::string_view why) {
    LOG_INFO(kLog, "speech: a connection is refused: {}", why);
    responder_.error(code, why);
  };
  bool first = true;
  base::CancellationToken first_wait = gone.child();
  base::Timer first_timer([first_wait] { first_wait.cancel(); });
  first_timer.start(limits_.first_frame);
  while (!responder_.ended()) {
    auto message = peer.read(first ? first_wait : gone);
    // The program's usual end: it drops the socket without a last frame.
    if (!message) break;
    if (!message->binary) {
      refuse(kCodeBadRequest, "a text message");
      break;
    }
    auto frame = volc::decode_client_frame(message->data);
    if (!frame) {
      refuse(kCodeBadRequest, frame.error());
      break;
    }
    if (first) {
      first = false;
      first_timer.cancel();
      if (frame->kind != volc::ClientFrame::Kind::FullRequest) {
        refuse(kCodeBadRequest, "the first frame is not the full client request");
        break;
      }
      if (auto format = volc::check_client_request(frame->payload); !format) {
        refuse(kCodeBadFormat, format.error());
        break;
      }
      continue;
    }
    if (frame->kind != volc::ClientFrame::Kind::Audio) {
      refuse(kCodeBadRequest, "a second full client request");
      break;
    }
    auto samples = volc::pcm_samples(frame->payload);
    if (!samples.empty() && !have_decoder()) {
      refuse(kCodeBusy, kCooldown);
      break;
    }
    received_ += samples.size();
    if (auto paid = charge_.cover(received_); !paid) {
      refuse(paid.error().kind == CreditError::Kind::Insufficient ? kCodeNoCredits : kCodeRecognitionFailed,
             paid.error().message);
      break;
    }
    if (!queue(std::move(samples), frame->last)) {
      refuse(kCodeBusy, "the recogniser fell too far behind");
      break;
    }
    if (frame->last) {
      answer_last();
      break;
    }
  }
  if (peer.end_reason() == "too big") LOG_INFO(kLog, "speech: a connection sent a message over the limit");
  end_recognition();
  uint64_t charged = 0;
  {
    std::lock_guard lock(m_);
    // Nothing is charged for what the service failed to recognise.
    charged = failed_ ? decoded_ : received_;
  }
  charge_.settle(charged);
  LOG_INFO(kLog, "speech: a connection ended after {:.1f} s of audio", seconds(received_));
  // Ended by us: the client reads the end before the socket goes.
  if (responder_.ended()) read_until_gone(peer, gone, limits_.linger);
}

}  // namespace nelvo::account::speech
