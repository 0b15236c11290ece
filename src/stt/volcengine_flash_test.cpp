#include "stt/volcengine_flash.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "base/crypto.hpp"
#include "base/log.hpp"
#include "support/flash_server.hpp"

namespace nelvo::stt::volcengine_flash {
namespace {

using testing::FlashServer;
using namespace std::chrono_literals;

constexpr const char* kPath = "/api/v3/auc/bigmodel/recognize/flash";
constexpr const char* kHint =
    "请确认当前 API Key 已开通 volc.bigasr.auc_turbo。极速版目前限存量用户使用；新用户请联系火山引擎技术支持开通。";
constexpr const char* kCancelled = "录音文件识别已取消。";
constexpr const char* kTimedOut = "录音文件识别超时，请检查网络或缩短录音后重试。";
constexpr const char* kTooLarge = "录音文件识别结果超过大小限制，请缩短录音后重试。";
constexpr const char* kInvalid = "录音文件识别服务返回了无效结果，请稍后重试。";
constexpr const char* kNoSpeech = "录音中没有识别到语音。";

const std::vector<std::string> kOurHeaders = {"x-api-key",        "x-api-resource-id", "x-api-sequence", "x-api-request-id",
                                              "content-type",     "authorization",     "idempotency-key"};

// The headers of ours in the order they were sent (libcurl adds Host, Accept and Content-Length).
std::vector<std::string> our_headers(const FlashServer::Request& r) {
  std::vector<std::string> out;
  for (const auto& name : r.header_names())
    if (std::find(kOurHeaders.begin(), kOurHeaders.end(), name) != kOurHeaders.end()) out.push_back(name);
  return out;
}

// 36 lower-case characters: version 4, the RFC variant, hyphens at 8, 13, 18 and 23.
bool is_uuid_v4(const std::string& id) {
  if (id.size() != 36 || id[14] != '4' || std::string_view("89ab").find(id[19]) == std::string_view::npos) return false;
  for (size_t i = 0; i < id.size(); ++i) {
    bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen != (id[i] == '-')) return false;
    if (!hyphen && std::string_view("0123456789abcdef").find(id[i]) == std::string_view::npos) return false;
  }
  return true;
}

struct Flash {
  FlashServer server;
  // 20,001 samples: the WAV file (40,046 bytes) ends in a partial Base64 group
  // and the last block is short.
  std::vector<int16_t> samples = [] {
    std::vector<int16_t> v(20'001);
    for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<int16_t>(i * 7919 % 65536 - 32768);
    return v;
  }();
  std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);

  base::Result<std::string> call(std::string key = "vk", bool hosted = false, std::chrono::milliseconds timeout = 10s,
                                 std::string request_key = "rec-id") {
    Call c{samples,
           std::move(key),
           cancel,
           {std::move(request_key), timeout},
           hosted ? std::optional<std::string>(server.base_url()) : std::nullopt,
           server.base_url() + kPath,
           25ms};
    return recognize(c);
  }
};

TEST(VolcengineFlash, DirectRequestHeadersAndBody) {
  Flash f;
  f.server.reply(FlashServer::answer(200, R"({"result":{"text":" hi ","extra":1},"audio_info":{}})"));
  base::log::Capture logs;
  auto text = f.call("  vk-secret  ");
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text, " hi ");  // as sent, not trimmed
  ASSERT_EQ(f.server.requests().size(), 1u);
  auto req = f.server.requests()[0];
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.target, kPath);
  EXPECT_EQ(our_headers(req), (std::vector<std::string>{"x-api-key", "x-api-resource-id", "x-api-sequence",
                                                        "x-api-request-id", "content-type"}));
  EXPECT_EQ(req.header("x-api-key"), "vk-secret");
  EXPECT_EQ(req.header("x-api-resource-id"), "volc.bigasr.auc_turbo");
  EXPECT_EQ(req.header("x-api-sequence"), "-1");
  EXPECT_TRUE(is_uuid_v4(req.header("x-api-request-id").value_or(""))) << *req.header("x-api-request-id");
  EXPECT_EQ(req.header("content-type"), "application/json");
  auto sent = FlashServer::samples_of(req.body);
  ASSERT_TRUE(sent) << sent.error();
  EXPECT_EQ(*sent, f.samples);
  EXPECT_EQ(req.body.size(), 43 + base::crypto::base64_length(44 + 2 * 20'001) + 39);
  // Every call has a request id of its own.
  ASSERT_TRUE(f.call());
  EXPECT_NE(f.server.requests()[1].header("x-api-request-id"), req.header("x-api-request-id"));
  for (const auto& r : logs.records()) EXPECT_EQ(r.message.find("vk-secret"), std::string::npos) << r.message;
}

TEST(VolcengineFlash, HostedRoute) {
  Flash f;
  f.server.reply(FlashServer::answer(200, R"([["words"]])"));  // arrays in field order stand for the records
  base::log::Capture logs;
  auto text = f.call(" tok-secret", true);
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text, "words");
  auto req = f.server.requests().at(0);
  EXPECT_EQ(req.target, "/v1/speech/flash");
  EXPECT_EQ(our_headers(req), (std::vector<std::string>{"x-api-resource-id", "x-api-sequence", "x-api-request-id",
                                                        "content-type", "authorization", "idempotency-key"}));
  EXPECT_EQ(req.header("authorization"), "Bearer  tok-secret");  // the token as handed in
  EXPECT_EQ(req.header("idempotency-key"), "rec-id");
  EXPECT_TRUE(FlashServer::samples_of(req.body));
  for (const auto& r : logs.records()) EXPECT_EQ(r.message.find("tok-secret"), std::string::npos) << r.message;
  EXPECT_EQ(f.call("\ntok", true).error(), "登录凭据无效");
  EXPECT_EQ(f.call("tok", true, 10s, "rec\nid").error(), "语音请求编号无效");
  // The token goes nowhere in the clear but to this machine.
  Call far{f.samples, "tok", f.cancel, {"rec-id", 10s}, "http://example.com", f.server.base_url() + kPath, 25ms};
  EXPECT_EQ(recognize(far).error(), "无法启动录音文件识别连接。");
  EXPECT_EQ(f.server.requests().size(), 1u);
}

// Route and key come from the one session copy the caller holds.
TEST(VolcengineFlash, RouteAndKeyFromOneSessionCopy) {
  Flash f;
  f.server.reply(FlashServer::answer(200, R"({"result":{"text":"ok"}})"));
  platform::Session signed_in;
  signed_in.base_url = f.server.base_url();
  signed_in.token = "account-token";
  platform::Session signed_out;
  signed_out.token = "stale-token";  // a token without a base URL is not a route
  const std::string direct = f.server.base_url() + kPath;
  ASSERT_TRUE(recognize(signed_in, "volc-key", f.samples, f.cancel, {"id-1", 10s}, direct));
  ASSERT_TRUE(recognize(signed_out, "volc-key", f.samples, f.cancel, {"id-2", 10s}, direct));
  ASSERT_TRUE(recognize(platform::Session{}, "volc-key", f.samples, f.cancel, {"id-3", 10s}, direct));
  auto reqs = f.server.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].target, "/v1/speech/flash");
  EXPECT_EQ(reqs[0].header("authorization"), "Bearer account-token");
  EXPECT_FALSE(reqs[0].header("x-api-key"));
  for (size_t i : {1, 2}) {
    EXPECT_EQ(reqs[i].target, kPath);
    EXPECT_EQ(reqs[i].header("x-api-key"), "volc-key");
    EXPECT_FALSE(reqs[i].header("authorization"));
    EXPECT_FALSE(reqs[i].header("idempotency-key"));
  }
}

TEST(VolcengineFlash, RefusedBeforeAnyRequest) {
  // The limits tests shorten, at their production values.
  EXPECT_EQ(Options{}.timeout, 90s);
  EXPECT_EQ(Call{}.cancel_poll, 25ms);
  Flash f;
  EXPECT_EQ(f.call("   ").error(), "请先配置有效的火山引擎语音识别 API Key。");
  EXPECT_EQ(f.call(std::string(16'385, 'k')).error(), "请先配置有效的火山引擎语音识别 API Key。");
  for (const char* bad : {"a b", "a\tb", "a\x7f", "a\x01"})
    EXPECT_EQ(f.call(bad).error(), "火山引擎语音识别 API Key 格式无效，请重新配置。") << bad;
  f.samples.clear();
  EXPECT_EQ(f.call().error(), kNoSpeech);
  f.cancel->store(true);
  EXPECT_EQ(f.call().error(), kCancelled);
  EXPECT_TRUE(f.server.requests().empty());
}

// The largest recording (a WAV of exactly 100 MiB) goes out whole; one sample more does not.
TEST(VolcengineFlash, SampleLimit) {
  Flash f;
  f.server.reply(FlashServer::answer(200, R"({"result":{"text":"long"}})"));
  f.samples.assign(kMaxSamples + 1, 1);
  EXPECT_EQ(f.call().error(), "录音超过文件识别的 100 MB 或 2 小时限制，请缩短后重试。");
  EXPECT_TRUE(f.server.requests().empty());
  f.samples.pop_back();
  f.server.keep_body_bytes(200);
  auto text = f.call("vk", false, 120s);
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text, "long");
  auto req = f.server.requests().at(0);
  EXPECT_EQ(req.body_size, 43 + base::crypto::base64_length(104'857'600) + 39);
  auto wav = base::crypto::base64_decode(req.body.substr(43, 60));
  ASSERT_TRUE(wav);
  EXPECT_EQ(wav->substr(0, 44), wav_header(kMaxSamples));
}

TEST(VolcengineFlash, StatusesCodesAndBodies) {
  using R = FlashServer;
  struct Case {
    FlashServer::Reply reply;
    bool hosted;
    std::string error;
  } cases[] = {
      {R::answer(401, "{}"), false, "录音文件识别 API Key 鉴权失败，请检查当前密钥及 volc.bigasr.auc_turbo 使用权限。"},
      {R::answer(403, "{}"), false, std::string("录音文件识别授权失败。") + kHint},
      {R::answer(429, "{}"), false, "录音文件识别请求过于频繁或额度不足，请检查配额后重试。"},
      {R::answer(503, "{}"), false, "录音文件识别服务暂不可用（HTTP 503），请稍后重试。"},
      {R::answer(404, "{}"), false, "录音文件识别请求失败（HTTP 404），请检查 API Key 的 volc.bigasr.auc_turbo 权限。"},
      // The business code is read on 2xx only.
      {R::answer(500, "{}", "20000000"), false, "录音文件识别服务暂不可用（HTTP 500），请稍后重试。"},
      {R::answer(402, R"({"message":"余额不足"})"), true, "余额不足"},
      {R::answer(401, R"({"message":" 请重新登录\n"})", std::nullopt), true, " 请重新登录\n"},
      {R::answer(403, R"({"message":7})"), true, "语音识别服务请求失败（HTTP 403）"},
      {R::answer(502, "<html>bad</html>"), true, "语音识别服务请求失败（HTTP 502）"},
      {R::answer(200, R"({"result":{"text":"x"}})", std::nullopt), false, "录音文件识别响应缺少有效的业务状态码，请稍后重试。"},
      {R::answer(200, R"({"result":{"text":"x"}})", "2000000"), false, "录音文件识别响应缺少有效的业务状态码，请稍后重试。"},
      {R::answer(200, R"({"result":{"text":"x"}})", "2000000a"), false, "录音文件识别响应缺少有效的业务状态码，请稍后重试。"},
      {R::answer(200, R"({"result":{"text":"x"}})", "200000000"), true, "录音文件识别响应缺少有效的业务状态码，请稍后重试。"},
      {R::answer(200, "{}", "20000003"), false, kNoSpeech},
      {R::answer(200, "{}", "45000002"), false, kNoSpeech},
      {R::answer(200, "{}", "45000001"), false, "录音文件识别请求参数无效，请检查音频后重试。"},
      {R::answer(200, "{}", "45000151"), false, "录音文件识别服务未接受音频格式，请重新录音后重试。"},
      {R::answer(200, "{}", "55000031"), false, "录音文件识别服务繁忙，请稍后重试。"},
      {R::answer(200, "{}", "55012345"), false, "录音文件识别服务内部处理失败，请稍后重试。"},
      {R::answer(200, "{}", "12345678"), false, std::string("录音文件识别失败（供应商状态码 12345678）。") + kHint},
      {R::answer(200, R"({"result":{"text":"  "}})"), false, kNoSpeech},
      {R::answer(200, R"({"other":1})"), false, kInvalid},
      {R::answer(200, R"({"result":{}})"), false, kInvalid},
      {R::answer(200, R"({"result":{"text":7}})"), false, kInvalid},
      {R::answer(200, R"({"result":{"text":"a"})"), false, kInvalid},
      {R::answer(200, R"({"result":{"text":"a","text":"b"}})"), false, kInvalid},
      {R::answer(200, R"({"result":{"text":"a"},"result":{"text":"b"}})"), false, kInvalid},
      {R::answer(200, R"({"result":{"text":"a"}} x)"), false, kInvalid},
      {R::answer(200, "not json"), false, kInvalid},
      {R::answer(200, R"({"result":{"text":")" + std::string(120'001, 'a') + "\"}}"), false, kTooLarge},
  };
  for (auto& c : cases) {
    Flash f;
    f.server.reply(c.reply);
    auto r = f.call("vk", c.hosted);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error(), c.error);
  }
  // Text at the limit, white space around the JSON value and multi-byte characters are fine.
  Flash f;
  const std::string wide = std::string(119'999, 'a') + "语";
  f.server.reply(R::answer(200, " \n{\"result\":{\"text\":\"" + wide + "\"}}\n "));
  EXPECT_EQ(f.call(), wide);
}

TEST(VolcengineFlash, ResponseSizeLimit) {
  {
    // Announced larger than the bound: refused before the body is read (it never comes).
    Flash f;
    FlashServer::Reply r = FlashServer::answer(200, R"({"result":)");
    r.declared_length = 3'000'000;
    f.server.reply(r);
    EXPECT_EQ(f.call("vk", false, 20s).error(), kTooLarge);
  }
  {
    // A chunked body fails as the piece crossing the bound arrives; the rest never comes.
    Flash f;
    FlashServer::Reply r = FlashServer::answer(200, std::string(2'200'000, ' '));
    r.chunk = 100'000;
    r.hold = true;
    f.server.reply(r);
    EXPECT_EQ(f.call("vk", false, 20s).error(), kTooLarge);
  }
  // Exactly the bound is read.
  Flash f;
  std::string body = R"({"result":{"text":"edge"}})";
  body += std::string(kMaxResponse - body.size(), ' ');
  FlashServer::Reply r = FlashServer::answer(200, body);
  r.chunk = 65'536;
  f.server.reply(r);
  EXPECT_EQ(f.call(), "edge");
}

TEST(VolcengineFlash, CancelAndTimeOut) {
  // Cancelled while waiting for a slow reply, and while the body is being read.
  FlashServer::Reply slow = FlashServer::answer(200, R"({"result":{"text":"late"}})");
  slow.delay = 20s;
  FlashServer::Reply held = FlashServer::answer(200, R"({"result":)");
  held.chunk = 4;
  held.hold = true;
  for (const auto& [name, reply] : {std::pair{"slow", slow}, std::pair{"held", held}}) {
    Flash f;
    f.server.reply(reply);
    std::thread canceller([&] {
      f.server.wait_requests(1, 10s);
      f.cancel->store(true);
    });
    EXPECT_EQ(f.call().error(), kCancelled) << name;
    canceller.join();
    f.server.release();
  }
  {
    Flash f;
    FlashServer::Reply slow = FlashServer::answer(200, R"({"result":{"text":"late"}})");
    slow.delay = 20s;
    f.server.reply(slow);
    EXPECT_EQ(f.call("vk", false, 300ms).error(), kTimedOut);
    f.server.release();
  }
  {
    // A flag set while a long recording is encoded ends the call before anything is sent.
    Flash f;
    f.samples.assign(kMaxSamples / 2, 3);
    std::thread canceller([&] {
      std::this_thread::sleep_for(20ms);  // somewhere inside the encoding
      f.cancel->store(true);
    });
    EXPECT_EQ(f.call().error(), kCancelled);
    canceller.join();
    // A time-out that elapses while encoding is noticed between blocks as well.
    f.cancel->store(false);
    EXPECT_EQ(f.call("vk", false, 1ms).error(), kTimedOut);
    EXPECT_TRUE(f.server.requests().empty());
  }
  // No server at all.
  Flash f;
  Call c{f.samples, "vk", f.cancel, {"id", 5s}, std::nullopt, "http://127.0.0.1:1/x", 25ms};
  EXPECT_EQ(recognize(c).error(), "连接录音文件识别服务失败，请检查网络后重试。");
}

}  // namespace
}  // namespace nelvo::stt::volcengine_flash
