#include "stt/volcengine_flash.hpp"

#include <fmt/format.h>

#include <array>
#include <nlohmann/json.hpp>

#include "audio/recorder.hpp"
#include "base/crypto.hpp"
#include "base/runtime.hpp"
#include "base/text.hpp"
#include "net/http.hpp"
#include "net/url.hpp"

namespace nelvo::stt::volcengine_flash {

namespace sj = base::strict_json;
namespace http = net::http;

namespace {

constexpr const char* kCancelled = "录音文件识别已取消。";
constexpr const char* kTimedOut = "录音文件识别超时，请检查网络或缩短录音后重试。";
constexpr const char* kConnect = "连接录音文件识别服务失败，请检查网络后重试。";
constexpr const char* kTooLarge = "录音文件识别结果超过大小限制，请缩短录音后重试。";
constexpr const char* kActivation =
    "请确认当前 API Key 已开通 volc.bigasr.auc_turbo。极速版目前限存量用户使用；新用户请联系火山引擎技术支持开通。";
constexpr const char* kResource = "volc.bigasr.auc_turbo";
constexpr const char* kHead = R"({"user":{"uid":"orlendo"},"audio":{"data":")";
constexpr const char* kTail = R"("},"request":{"model_name":"bigmodel"}})";

bool is_loopback_host(const std::string& host) {
  return host == "localhost" || host == "[::1]" || host.rfind("127.", 0) == 0;
}

// Watches the cancel flag and the time-out beside the request; the flag is
// looked at first on every wake.
class Watch {
 public:
  enum class Verdict { None, Cancelled, TimedOut };
  Watch(const Call& call, base::CancellationToken request)
      : cancel_(call.cancel), request_(std::move(request)), deadline_(std::chrono::steady_clock::now() + call.options.timeout) {
    task_ = base::spawn_blocking([this, poll = call.cancel_poll] {
      for (;;) {
        if (cancel_ && cancel_->load()) return finish(Verdict::Cancelled);
        if (std::chrono::steady_clock::now() >= deadline_) return finish(Verdict::TimedOut);
        if (!base::sleep_for(poll, done_)) return;
      }
    });
  }
  ~Watch() {
    done_.cancel();
    task_.join();
  }
  Verdict verdict() const { return verdict_.load(); }
  bool cancelled() const { return cancel_ && cancel_->load(); }
  // The failure for a cancel or an elapsed time-out seen so far, the flag first.
  std::optional<std::string> stopped() const {
    if (cancelled() || verdict() == Verdict::Cancelled) return kCancelled;
    if (verdict() == Verdict::TimedOut || std::chrono::steady_clock::now() >= deadline_) return kTimedOut;
    return std::nullopt;
  }

 private:
  void finish(Verdict v) {
    verdict_.store(v);
    request_.cancel();
  }
  std::shared_ptr<std::atomic<bool>> cancel_;
  base::CancellationToken request_;
  base::CancellationToken done_;
  std::chrono::steady_clock::time_point deadline_;
  std::atomic<Verdict> verdict_{Verdict::None};
  base::Task<void> task_;
};

std::string transport_text(const http::Error& e, const Watch& watch) {
  if (watch.cancelled() || watch.verdict() == Watch::Verdict::Cancelled) return kCancelled;
  if (watch.verdict() == Watch::Verdict::TimedOut || e.kind == http::Error::Kind::Timeout) return kTimedOut;
  return kConnect;
}

std::string direct_status_text(uint16_t status) {
  if (status == 401) return "录音文件识别 API Key 鉴权失败，请检查当前密钥及 volc.bigasr.auc_turbo 使用权限。";
  if (status == 403) return std::string("录音文件识别授权失败。") + kActivation;
  if (status == 429) return "录音文件识别请求过于频繁或额度不足，请检查配额后重试。";
  if (status >= 500 && status <= 599) return fmt::format("录音文件识别服务暂不可用（HTTP {}），请稍后重试。", status);
  return fmt::format("录音文件识别请求失败（HTTP {}），请检查 API Key 的 volc.bigasr.auc_turbo 权限。", status);
}

std::string hosted_status_text(uint16_t status, const std::string& body) {
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_object()) {
    auto it = j.find("message");
    if (it != j.end() && it->is_string()) return it->get<std::string>();
  }
  return fmt::format("语音识别服务请求失败（HTTP {}）", status);
}

// nothing: success (go on to the body); a text otherwise.
std::optional<std::string> vendor_code_text(const std::string& code) {
  if (code == "20000000") return std::nullopt;
  if (code == "20000003" || code == "45000002") return kNoSpeech;
  if (code == "45000001") return "录音文件识别请求参数无效，请检查音频后重试。";
  if (code == "45000151") return "录音文件识别服务未接受音频格式，请重新录音后重试。";
  if (code == "55000031") return "录音文件识别服务繁忙，请稍后重试。";
  if (code.rfind("550", 0) == 0) return "录音文件识别服务内部处理失败，请稍后重试。";
  return "录音文件识别失败（供应商状态码 " + code + "）。" + kActivation;
}

bool is_eight_digits(const std::optional<std::string>& v) {
  if (!v || v->size() != 8) return false;
  for (char c : *v)
    if (c < '0' || c > '9') return false;
  return true;
}

base::Result<std::string> run(const Call& call, Watch& watch, const base::CancellationToken& token) {
  std::string key = base::text::trim(call.api_key);
  if (key.empty() || key.size() > 16'384) return base::err("请先配置有效的火山引擎语音识别 API Key。");
  for (unsigned char c : key) {
    if (c <= 0x20 || c == 0x7F) return base::err("火山引擎语音识别 API Key 格式无效，请重新配置。");
  }
  std::vector<http::Header> headers = {
      {"X-Api-Key", key, true},
      {"X-Api-Resource-Id", kResource, false},
      {"X-Api-Sequence", "-1", false},
      {"X-Api-Request-Id", base::crypto::uuid_v4(), false},
      {"Content-Type", "application/json", false},
  };
  if (!http::is_valid_header_value(headers[3].value)) return base::err("无法准备录音文件识别请求。");
  std::string url = call.direct_url;
  if (call.hosted_base) {
    headers.erase(headers.begin());
    std::string bearer = "Bearer " + call.api_key;
    if (!http::is_valid_header_value(bearer)) return base::err("登录凭据无效");
    if (!http::is_valid_header_value(call.options.request_key)) return base::err("语音请求编号无效");
    headers.push_back({"Authorization", std::move(bearer), true});
    headers.push_back({"Idempotency-Key", call.options.request_key, false});
    url = *call.hosted_base + "/v1/speech/flash";
    // The account's token goes only to a TLS address, or in the clear to this machine.
    auto parsed = net::parse_url(url);
    if (!parsed || !(parsed->scheme == "https" || (parsed->scheme == "http" && is_loopback_host(parsed->host)))) {
      return base::err("无法启动录音文件识别连接。");
    }
  }
  if (watch.cancelled()) return base::err(kCancelled);

  const size_t n = call.samples.size();
  if (n == 0) return base::err(kNoSpeech);
  if (n > kMaxSamples) return base::err("录音超过文件识别的 100 MB 或 2 小时限制，请缩短后重试。");

  auto body = request_body(call.samples, [&] { return watch.stopped(); });
  if (!body) return std::unexpected(body.error());

  auto client = http::Client::create({.connect_timeout = std::min(call.options.timeout, std::chrono::milliseconds(10'000)),
                                      .overall_timeout = call.options.timeout,
                                      .default_headers = {},
                                      .follow_redirects = false,
                                      .read_idle_timeout = std::nullopt,
                                      .check_loopback_owner = call.options.check_loopback_owner});
  if (!client) return base::err("无法启动录音文件识别连接。");
  if (watch.cancelled()) return base::err(kCancelled);

  http::Request request;
  request.method = "POST";
  request.url = url;
  request.headers = std::move(headers);
  request.body = std::move(*body);
  auto response = (*client)->send(request, token);
  if (!response) return base::err(transport_text(response.error(), watch));
  auto& res = **response;

  if (auto length = res.header("content-length")) {
    try {
      if (std::stoull(*length) > kMaxResponse) return base::err(kTooLarge);
    } catch (const std::exception&) {
    }
  }
  std::string reply;
  for (;;) {
    if (watch.cancelled()) return base::err(kCancelled);
    auto chunk = res.read_chunk();
    if (!chunk) return base::err(transport_text(chunk.error(), watch));
    if (chunk->empty()) break;
    if (reply.size() + chunk->size() > kMaxResponse) return base::err(kTooLarge);
    reply += *chunk;
  }
  if (watch.cancelled()) return base::err(kCancelled);

  const uint16_t status = res.status();
  if (status < 200 || status > 299) {
    return base::err(call.hosted_base ? hosted_status_text(status, reply) : direct_status_text(status));
  }
  auto code = res.header("x-api-status-code");
  if (!is_eight_digits(code)) return base::err("录音文件识别响应缺少有效的业务状态码，请稍后重试。");
  if (auto text = vendor_code_text(*code)) return base::err(*text);

  constexpr const char* kInvalid = "录音文件识别服务返回了无效结果，请稍后重试。";
  auto root = sj::parse(reply);
  if (!root) return base::err(kInvalid);
  auto fields = sj::record_fields(*root, {"result"});
  if (!fields || !(*fields)[0]) return base::err(kInvalid);
  auto text = deserialize_recognition_text(*(*fields)[0]);
  if (!text) return base::err(kInvalid);
  if (base::text::is_blank(*text)) return base::err(kNoSpeech);
  if (base::text::code_point_count(*text) > kMaxTextChars) return base::err(kTooLarge);
  return std::move(*text);
}

}  // namespace

base::Result<std::string> request_body(std::span<const int16_t> samples,
                                       const std::function<std::optional<std::string>()>& interrupted) {
  // The body is reserved at its final size; each block of samples goes
  // through one 16,384-byte buffer, so the WAV file is never whole in memory.
  const size_t n = samples.size();
  const size_t head = std::char_traits<char>::length(kHead), tail = std::char_traits<char>::length(kTail);
  const size_t body_size = head + base::crypto::base64_length(44 + 2 * n) + tail;
  std::string body;
  body.reserve(body_size);
  body += kHead;
  base::crypto::Base64Writer b64(body);
  b64.write(wav_header(n));
  std::array<char, kSliceSamples * 2> block;
  for (size_t at = 0; at < n; at += kSliceSamples) {
    if (auto stop = interrupted()) return base::err(*stop);
    const size_t count = std::min(kSliceSamples, n - at);
    for (size_t i = 0; i < count; ++i) {
      auto v = static_cast<uint16_t>(samples[at + i]);
      block[2 * i] = static_cast<char>(v & 0xFF);
      block[2 * i + 1] = static_cast<char>(v >> 8);
    }
    b64.write(std::string_view(block.data(), 2 * count));
  }
  b64.finish();
  if (auto stop = interrupted()) return base::err(*stop);
  body += kTail;
  if (body.size() != body_size) return base::err("无法准备录音文件识别音频。");
  return body;
}

std::string wav_header(size_t samples) {
  auto h = audio::recorder::wav_header(samples);
  return std::string(reinterpret_cast<const char*>(h.data()), h.size());
}

base::Result<std::string> deserialize_recognition_text(const sj::Value& value) {
  auto fields = sj::record_fields(value, {"text"});
  if (!fields) return base::err(fields.error());
  auto text = sj::read_string((*fields)[0]);
  if (!text) return base::err(text.error());
  if (!*text) return base::err("missing field text");
  return std::move(**text);
}

base::Result<std::string> recognize(const Call& call) {
  if (call.cancel && call.cancel->load()) return base::err(kCancelled);
  base::CancellationToken token;
  base::Result<std::string> result;
  {
    Watch watch(call, token);
    result = run(call, watch, token);
    if (!result && watch.verdict() == Watch::Verdict::TimedOut && !watch.cancelled()) result = base::err(kTimedOut);
  }
  if (call.cancel && call.cancel->load()) return base::err(kCancelled);
  return result;
}

Call session_call(const platform::Session& session, const std::string& volcengine_key,
                  std::span<const int16_t> samples, std::shared_ptr<std::atomic<bool>> cancel, Options options,
                  std::string direct_url) {
  const bool hosted = !session.base_url.empty();
  Call call{samples,
            hosted ? session.token : volcengine_key,
            std::move(cancel),
            std::move(options),
            hosted ? std::optional<std::string>(session.base_url) : std::nullopt,
            std::move(direct_url),
            std::chrono::milliseconds(25)};
  return call;
}

base::Result<std::string> recognize(const platform::Session& session, const std::string& volcengine_key,
                                    std::span<const int16_t> samples, std::shared_ptr<std::atomic<bool>> cancel,
                                    Options options, std::string direct_url) {
  return recognize(session_call(session, volcengine_key, samples, std::move(cancel), std::move(options),
                                std::move(direct_url)));
}

}  // namespace nelvo::stt::volcengine_flash
