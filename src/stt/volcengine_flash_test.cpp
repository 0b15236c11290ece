#include "stt/volcengine_flash.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "base/crypto.hpp"
#include "base/log.hpp"
#include "support/http_server.hpp"

namespace nelvo::stt::volcengine_flash {
namespace {

using testing::LoopbackServer;
using testing::RecordedRequest;
using testing::Reply;
using namespace std::chrono_literals;

constexpr const char* kPath = "/api/v3/auc/bigmodel/recognize/flash";
constexpr const char* kHint =
    "请确认当前 API Key 已开通 volc.bigasr.auc_turbo。极速版目前限存量用户使用；新用户请联系火山引擎技术支持开通。";

Reply answer(int status, std::string body, std::optional<std::string> code = "20000000") {
  Reply r = Reply::json(status, std::move(body));
  if (code) r.headers.push_back({"X-Api-Status-Code", *code});
  return r;
}

struct Flash {
  LoopbackServer server;
  std::vector<int16_t> samples = std::vector<int16_t>(16'000, 5);
  std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);

  base::Result<std::string> call(std::string key = "vk", std::optional<std::string> hosted = std::nullopt,
                                 std::chrono::milliseconds timeout = 10s) {
    Call c{samples, std::move(key), cancel, {"rec-id", timeout}, std::move(hosted), server.base_url() + kPath, 25ms};
    return recognize(c);
  }
};

TEST(SttFlash, DirectRequestAndText) {
  Flash f;
  f.server.route("POST", kPath, answer(200, R"({"result":{"text":" hi ","extra":1},"audio_info":{}})"));
  base::log::Capture logs;
  auto text = f.call("  vk-secret  ");
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text, " hi ");  // as sent, not trimmed
  auto req = f.server.requests().at(0);
  EXPECT_EQ(req.header("x-api-key"), "vk-secret");
  EXPECT_EQ(req.header("x-api-resource-id"), "volc.bigasr.auc_turbo");
  EXPECT_EQ(req.header("x-api-sequence"), "-1");
  EXPECT_EQ(req.header("x-api-request-id").value_or("").size(), 36u);
  EXPECT_EQ(req.header("content-type"), "application/json");
  EXPECT_FALSE(req.header("authorization"));
  EXPECT_FALSE(req.header("idempotency-key"));
  const std::string head = R"({"user":{"uid":"orlendo"},"audio":{"data":")";
  const std::string tail = R"("},"request":{"model_name":"bigmodel"}})";
  ASSERT_EQ(req.body.rfind(head, 0), 0u);
  std::string b64 = req.body.substr(head.size(), req.body.size() - head.size() - tail.size());
  EXPECT_EQ(b64.size(), 42'728u);
  auto wav = base::crypto::base64_decode(b64);
  ASSERT_TRUE(wav);
  EXPECT_EQ(wav->size(), 32'044u);
  EXPECT_EQ(wav->substr(0, 44), wav_header(16'000));
  EXPECT_EQ(req.body.substr(req.body.size() - tail.size()), tail);
  for (const auto& r : logs.records()) EXPECT_EQ(r.message.find("vk-secret"), std::string::npos);
}

TEST(SttFlash, HostedRoute) {
  Flash f;
  f.server.route("POST", "/v1/speech/flash", answer(200, R"([["words"]])"));
  auto text = f.call("tok", f.server.base_url());
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text, "words");
  auto req = f.server.requests().at(0);
  EXPECT_EQ(req.header("authorization"), "Bearer tok");
  EXPECT_EQ(req.header("idempotency-key"), "rec-id");
  EXPECT_FALSE(req.header("x-api-key"));
  // The token goes nowhere in the clear but to this machine.
  EXPECT_EQ(f.call("tok", "http://example.com").error(), "无法启动录音文件识别连接。");
  EXPECT_EQ(f.call("\ntok", f.server.base_url()).error(), "登录凭据无效");
}

TEST(SttFlash, RefusedBeforeAnyRequest) {
  Flash f;
  EXPECT_EQ(f.call("   ").error(), "请先配置有效的火山引擎语音识别 API Key。");
  EXPECT_EQ(f.call(std::string(16'385, 'k')).error(), "请先配置有效的火山引擎语音识别 API Key。");
  EXPECT_EQ(f.call("a b").error(), "火山引擎语音识别 API Key 格式无效，请重新配置。");
  f.samples.clear();
  EXPECT_EQ(f.call().error(), "录音中没有识别到语音。");
  f.samples.assign(kMaxSamples + 1, 0);
  EXPECT_EQ(f.call().error(), "录音超过文件识别的 100 MB 或 2 小时限制，请缩短后重试。");
  f.cancel->store(true);
  EXPECT_EQ(f.call().error(), "录音文件识别已取消。");
  EXPECT_TRUE(f.server.requests().empty());
}

TEST(SttFlash, StatusesAndCodes) {
  struct Case {
    Reply reply;
    bool hosted;
    std::string error;
  } cases[] = {
      {answer(401, "{}"), false, "录音文件识别 API Key 鉴权失败，请检查当前密钥及 volc.bigasr.auc_turbo 使用权限。"},
      {answer(403, "{}"), false, std::string("录音文件识别授权失败。") + kHint},
      {answer(429, "{}"), false, "录音文件识别请求过于频繁或额度不足，请检查配额后重试。"},
      {answer(503, "{}"), false, "录音文件识别服务暂不可用（HTTP 503），请稍后重试。"},
      {answer(404, "{}"), false, "录音文件识别请求失败（HTTP 404），请检查 API Key 的 volc.bigasr.auc_turbo 权限。"},
      {answer(402, R"({"message":"余额不足"})"), true, "余额不足"},
      {Reply::text(502, "text/html", "<html>bad</html>"), true, "语音识别服务请求失败（HTTP 502）"},
      {answer(200, R"({"result":{"text":"x"}})", std::nullopt), false, "录音文件识别响应缺少有效的业务状态码，请稍后重试。"},
      {answer(200, R"({"result":{"text":"x"}})", "2000000"), false, "录音文件识别响应缺少有效的业务状态码，请稍后重试。"},
      {answer(200, "{}", "20000003"), false, "录音中没有识别到语音。"},
      {answer(200, "{}", "45000002"), false, "录音中没有识别到语音。"},
      {answer(200, "{}", "45000001"), false, "录音文件识别请求参数无效，请检查音频后重试。"},
      {answer(200, "{}", "45000151"), false, "录音文件识别服务未接受音频格式，请重新录音后重试。"},
      {answer(200, "{}", "55000031"), false, "录音文件识别服务繁忙，请稍后重试。"},
      {answer(200, "{}", "55012345"), false, "录音文件识别服务内部处理失败，请稍后重试。"},
      {answer(200, "{}", "12345678"), false, std::string("录音文件识别失败（供应商状态码 12345678）。") + kHint},
      {answer(200, R"({"result":{"text":"  "}})"), false, "录音中没有识别到语音。"},
      {answer(200, R"({"other":1})"), false, "录音文件识别服务返回了无效结果，请稍后重试。"},
      {answer(200, R"({"result":{"text":"a","text":"b"}})"), false, "录音文件识别服务返回了无效结果，请稍后重试。"},
      {answer(200, R"({"result":{"text":"a"}} x)"), false, "录音文件识别服务返回了无效结果，请稍后重试。"},
      {answer(200, R"({"result":{"text":")" + std::string(120'001, 'a') + "\"}}"), false,
       "录音文件识别结果超过大小限制，请缩短录音后重试。"},
      {answer(200, std::string(3'000'000, ' ')), false, "录音文件识别结果超过大小限制，请缩短录音后重试。"},
  };
  for (auto& c : cases) {
    Flash f;
    f.server.route("POST", c.hosted ? "/v1/speech/flash" : kPath, c.reply);
    auto r = f.call("vk", c.hosted ? std::optional<std::string>(f.server.base_url()) : std::nullopt);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error(), c.error);
  }
  // A chunked body that grows past the bound fails as the crossing piece arrives.
  Flash f;
  Reply big = Reply::sse(std::string(2'200'000, ' '), 100'000);
  big.headers.push_back({"X-Api-Status-Code", "20000000"});
  f.server.route("POST", kPath, big);
  EXPECT_EQ(f.call().error(), "录音文件识别结果超过大小限制，请缩短录音后重试。");
}

TEST(SttFlash, CancelAndTimeOut) {
  {
    Flash f;
    Reply hang;
    hang.hang = true;
    f.server.route("POST", kPath, hang);
    std::thread canceller([&] {
      f.server.wait_requests(1, 10s);
      f.cancel->store(true);
    });
    EXPECT_EQ(f.call().error(), "录音文件识别已取消。");
    canceller.join();
    f.server.release();
  }
  {
    Flash f;
    Reply hang;
    hang.hang = true;
    f.server.route("POST", kPath, hang);
    EXPECT_EQ(f.call("vk", std::nullopt, 300ms).error(), "录音文件识别超时，请检查网络或缩短录音后重试。");
    f.server.release();
  }
  // No server at all.
  Flash f;
  Call c{f.samples, "vk", f.cancel, {"id", 5s}, std::nullopt, "http://127.0.0.1:1/x", 25ms};
  EXPECT_EQ(recognize(c).error(), "连接录音文件识别服务失败，请检查网络后重试。");
}

}  // namespace
}  // namespace nelvo::stt::volcengine_flash
