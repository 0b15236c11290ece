#include "account/speech/flash.hpp"

#include "account/json_body.hpp"
#include "account/tokens.hpp"
#include "base/log.hpp"
#include "base/text.hpp"

namespace nelvo::account::speech {
namespace {

constexpr const char* kLog = "nelvo_lib::account::speech";
constexpr size_t kMaxTextChars = 120'000;

uint32_t le(std::string_view s, size_t at, int bytes) {
  uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(s[at + static_cast<size_t>(i)]);
  return v;
}

// Keeps the string at audio.data (moved, not copied) and checks that the
// rest is JSON within the bodies' caps on depth and values.
class AudioData final : public nlohmann::json_sax<Json> {
 public:
  std::optional<std::string> data;

  bool null() override { return value(); }
  bool boolean(bool) override { return value(); }
  bool number_integer(number_integer_t) override { return value(); }
  bool number_unsigned(number_unsigned_t) override { return value(); }
  bool number_float(number_float_t, const string_t&) override { return value(); }
  bool string(string_t& value) override {
    if (path_.size() == 2 && path_[1] == "audio" && key_ == "data") data = std::move(value);
    return this->value();
  }
  bool binary(binary_t&) override { return value(); }
  bool start_object(size_t) override {
    if (path_.size() >= kJsonDepth || !value()) return false;
    path_.push_back(path_.empty() ? "" : key_);
    return true;
  }
  bool key(string_t& value) override {
    key_ = value;
    return true;
  }
  bool end_object() override {
    path_.pop_back();
    return true;
  }
  bool start_array(size_t) override {
    if (path_.size() >= kJsonDepth || !value()) return false;
    path_.push_back("[");
    return true;
  }
  bool end_array() override {
    path_.pop_back();
    return true;
  }
  bool parse_error(size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  bool value() { return ++values_ <= kJsonValues; }
  std::vector<std::string> path_;
  std::string key_;
  size_t values_ = 0;
};

HttpResponse status_reply(const char* code, std::string_view text) {
  HttpResponse r = json_reply(200, Json{{"result", {{"text", std::string(text)}}}});
  r.headers.emplace_back("X-Api-Status-Code", code);
  return r;
}

// What goes back: at most the program's 120,000 characters, and no control
// characters, so that the body stays far below its 2 MiB.
std::string shown_text(std::string text) {
  for (auto& c : text)
    if (static_cast<unsigned char>(c) < 0x20) c = ' ';
  return base::text::truncate_code_points(base::text::decode_lossy(text), kMaxTextChars);
}

}  // namespace

base::Result<std::vector<int16_t>> flash_samples(std::string_view body) {
  AudioData sax;
  if (!Json::sax_parse(body.begin(), body.end(), &sax) || !sax.data) return base::err("the body has no audio.data");
  auto wav = base::crypto::base64_decode(*sax.data);
  sax.data.reset();
  if (!wav) return base::err("audio.data is not Base64");
  const std::string_view w = *wav;
  if (w.size() < 12 || w.substr(0, 4) != "RIFF" || w.substr(8, 4) != "WAVE") return base::err("the audio is not a WAV file");
  bool format_ok = false;
  for (size_t at = 12; at + 8 <= w.size();) {
    const std::string_view id = w.substr(at, 4);
    const size_t size = le(w, at + 4, 4);
    const size_t start = at + 8;
    if (id == "fmt ") {
      if (size < 16 || start + 16 > w.size()) return base::err("the WAV format chunk is short");
      // PCM, one channel, 16000 Hz, 16 bits.
      format_ok = le(w, start, 2) == 1 && le(w, start + 2, 2) == 1 && le(w, start + 4, 4) == kSampleRate &&
                  le(w, start + 14, 2) == 16;
      if (!format_ok) return base::err("the audio is not 16 kHz mono 16-bit PCM");
    } else if (id == "data") {
      if (!format_ok) return base::err("the WAV data comes before its format");
      const size_t bytes = std::min(size, w.size() - start) & ~size_t{1};
      std::vector<int16_t> samples(bytes / 2);
      for (size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<int16_t>(le(w, start + 2 * i, 2));
      return samples;
    }
    at = start + size + (size & 1);
  }
  return base::err("the WAV file has no data");
}

HttpResponse answer_flash(Recognizer& recognizer, DecoderCap& decoders, SpeechCharge& charge, std::string_view body,
                          const base::CancellationToken& gone, std::chrono::milliseconds deadline) {
  auto samples = flash_samples(body);
  if (!samples) {
    LOG_INFO(kLog, "speech: a recording was refused: {}", samples.error());
    return message_reply(400, "录音格式无效，请重新录音后重试。");
  }
  if (samples->empty()) return status_reply("20000003", "");
  auto lease = decoders.take(recognizer.decoders_for(samples->size()));
  if (!lease) return message_reply(429, "语音识别繁忙，请稍后重试。");
  if (auto paid = charge.cover(samples->size()); !paid) {
    return paid.error().kind == CreditError::Kind::Insufficient ? message_reply(402, kNotEnoughCredits)
                                                                 : message_reply(503, kUnavailable);
  }
  base::CancellationToken token = gone.child();
  base::Timer timer([token] { token.cancel(); });
  timer.start(deadline);
  auto text = recognizer.recognize(*samples, token);
  const bool late = token.is_cancelled() && !gone.is_cancelled();
  if (!text || token.is_cancelled()) {
    LOG_WARN(kLog, "speech: a recording was not recognised: {}", text ? "cancelled" : text.error());
    return late ? message_reply(504, "语音识别超时，请缩短录音后重试。") : message_reply(502, "语音识别失败，请稍后重试。");
  }
  std::string shown = shown_text(std::move(*text));
  // Nothing heard: nothing charged (the hold is given back).
  if (base::text::is_blank(shown)) return status_reply("20000003", "");
  charge.settle(samples->size());
  return status_reply("20000000", shown);
}

}  // namespace nelvo::account::speech
