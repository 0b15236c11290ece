#include <map>
#include <mutex>

#include "account/service.hpp"
#include "account/speech/factory.hpp"
#include "account/speech/flash.hpp"
#include "account/speech/stream.hpp"
#include "base/log.hpp"
#include "stt/volcengine.hpp"

namespace nelvo::account {
namespace {

constexpr const char* kLog = "nelvo_lib::account::speech";
// Beyond what a frame may carry, so an oversize one is still read and answered.
constexpr size_t kMessageLimit = 4 * 1024 * 1024;
constexpr std::chrono::milliseconds kFlashDeadline{80'000};
constexpr const char* kTooManyRecordings = "同时识别的录音过多，请稍后重试";

// A refused upgrade: the program reads `code` to say why.
HttpResponse refusal(int status, const char* code, const char* message) {
  return json_reply(status, Json{{"code", code}, {"message", message}});
}

// What one account has open at once (stream connections, recordings), at most a limit.
class Connections {
 public:
  class Slot {
   public:
    Slot(Connections& c, std::string account) : c_(&c), account_(std::move(account)) {}
    Slot(Slot&& o) noexcept : c_(std::exchange(o.c_, nullptr)), account_(std::move(o.account_)) {}
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    Slot& operator=(Slot&&) = delete;
    ~Slot() {
      if (!c_) return;
      std::lock_guard lock(c_->m_);
      if (--c_->open_[account_] == 0) c_->open_.erase(account_);
    }

   private:
    Connections* c_;
    std::string account_;
  };

  std::optional<Slot> take(const std::string& account, int64_t limit) {
    std::lock_guard lock(m_);
    int64_t& n = open_[account];
    if (n >= limit) {
      if (n == 0) open_.erase(account);
      return std::nullopt;
    }
    ++n;
    return std::optional<Slot>(std::in_place, *this, account);
  }

 private:
  std::mutex m_;
  std::map<std::string, int64_t> open_;
};

class SpeechModule final : public Module {
 public:
  explicit SpeechModule(ServiceContext& context)
      : context_(context), limits_(context.speech_limits), decoders_(limits_.decoders) {
    speech_ = context.settings->speech;
    set_up(speech_);
    context.speech_enabled = [this] { return recognizer() != nullptr; };
    context.speech_failure = [this] {
      std::lock_guard lock(m_);
      return failure_;
    };
  }

  // A meeting listening keeps the recogniser it opened with until it ends.
  void settings_changed() override {
    auto now = context_.settings->speech;
    if (now == speech_) return;
    speech_ = now;
    set_up(now);
  }

  void add_routes(Router& router) override {
    router.add({"GET", "/v1/speech/stream", 0, [this](Exchange& ex) { stream(ex); }, HandlerKind::Stream});
    router.add({"POST", "/v1/speech/flash", speech::kFlashBodyLimit, [this](Exchange& ex) { flash(ex); },
                HandlerKind::Answer});
  }

 private:
  // Everything is checked before the upgrade is accepted: a refusal is an
  // HTTP answer the program shows.
  void stream(Exchange& ex) {
    const HttpRequest& req = ex.request();
    if (!ex.is_websocket_upgrade()) return ex.reply(message_reply(400, "语音识别需要 websocket 连接"));
    auto account = require_account(*context_.tokens, req);
    if (!account) return ex.reply(account.error());
    auto resource = req.header("x-api-resource-id");
    if (resource != stt::volcengine::kDurationResource && resource != stt::volcengine::kConcurrentResource) {
      return ex.reply(message_reply(400, "语音识别资源无效"));
    }
    auto recognizer = this->recognizer();
    if (!recognizer) return ex.reply(refusal(503, "SPEECH_UNAVAILABLE", "服务端语音识别尚未配置"));
    if (auto left = context_.daily_use->speech_left(*account); !left) {
      return ex.reply(with_retry_after(refusal(429, "UPSTREAM_COOLDOWN", kSpeechSpent), left.error()));
    }
    auto slot = connections_.take(*account, context_.settings->speech.connections_per_account);
    if (!slot) return ex.reply(refusal(429, "UPSTREAM_COOLDOWN", "语音连接过多，请稍后重试"));
    speech::SpeechCharge charge(context_.credits, *account, context_.settings->prices, context_.daily_use);
    if (auto paid = charge.cover(1); !paid) {
      return ex.reply(paid.error().kind == CreditError::Kind::Insufficient ? message_reply(402, kNotEnoughCredits)
                                                                            : message_reply(503, kUnavailable));
    }
    auto lease = decoders_.take();
    if (!lease) return ex.reply(refusal(429, speech::kCooldown, "语音识别繁忙，请稍后重试"));
    speech::StreamLimits stream_limits;
    stream_limits.idle = limits_.idle;
    speech::StreamSession session(*recognizer, charge, decoders_, stream_limits);
    if (auto opened = session.open(std::move(*lease)); !opened) {
      LOG_WARN(kLog, "account: a speech connection was refused: {}", opened.error());
      return ex.reply(refusal(502, "UPSTREAM_FAILED", "语音识别暂时不可用"));
    }
    auto peer = ex.accept_websocket({}, kMessageLimit);
    if (!peer) return;
    session.run(*peer, ex.client_gone());
  }

  void flash(Exchange& ex) {
    const HttpRequest& req = ex.request();
    auto account = require_account(*context_.tokens, req);
    if (!account) return ex.reply(account.error());
    if (!ex.read_body()) return;
    if (req.header("x-api-resource-id") != speech::kFlashResource) {
      return ex.reply(message_reply(400, "语音识别资源无效"));
    }
    auto recognizer = this->recognizer();
    if (!recognizer) return ex.reply(refusal(503, "SPEECH_UNAVAILABLE", "服务端语音识别尚未配置或启用，请联系管理员"));
    auto key = idempotency_key(req);
    if (!key) return ex.reply(key.error());
    if (auto left = context_.daily_use->speech_left(*account); !left) {
      return ex.reply(with_retry_after(message_reply(429, kSpeechSpent), left.error()));
    }
    // A repeat of the same recording waits for the first attempt or gets its answer.
    ex.reply(context_.idempotency->run(
        *account, "speech/flash", *key, req.body,
        [&] {
          auto slot = flashes_.take(*account, limits_.flash_per_account);
          if (!slot) return message_reply(429, kTooManyRecordings);
          speech::SpeechCharge charge(context_.credits, *account, context_.settings->prices, context_.daily_use);
          return speech::answer_flash(*recognizer, decoders_, charge, req.body, ex.client_gone(), kFlashDeadline);
        },
        ex.client_gone()));
  }

  void set_up(const SpeechSettings& speech) {
    std::shared_ptr<speech::Recognizer> made;
    std::optional<std::string> failure;
    if (context_.speech_recognizer) {
      made = context_.speech_recognizer;
    } else if (auto built = speech::make_recognizer(speech); !built) {
      LOG_WARN(kLog, "account: speech is off: {}", built.error());
      failure = built.error();
    } else if ((made = *built)) {
      LOG_INFO(kLog, "account: speech is recognised by {}", speech.recognizer);
    }
    std::lock_guard lock(m_);
    recognizer_ = std::move(made);
    failure_ = std::move(failure);
  }

  std::shared_ptr<speech::Recognizer> recognizer() const {
    std::lock_guard lock(m_);
    return recognizer_;
  }

  ServiceContext& context_;
  const speech::SpeechLimits limits_;
  SpeechSettings speech_;  // what the recogniser was made from (reloads only)
  mutable std::mutex m_;
  std::shared_ptr<speech::Recognizer> recognizer_;
  std::optional<std::string> failure_;
  Connections connections_;
  Connections flashes_;
  // Shared by the streams and the recordings.
  speech::DecoderCap decoders_;
};

}  // namespace

std::unique_ptr<Module> make_speech_module(ServiceContext& context) { return std::make_unique<SpeechModule>(context); }

}  // namespace nelvo::account
