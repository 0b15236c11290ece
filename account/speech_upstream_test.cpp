#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "platform/session.hpp"
#include "stt/deepgram.hpp"
#include "stt/volcengine_flash.hpp"
#include "support/account_speech.hpp"
#include "support/flash_server.hpp"
#include "support/ws_server.hpp"

namespace nelvo::account {
namespace {

using namespace std::chrono_literals;
using testing::AccountService;
using testing::FlashServer;
using testing::SttCollector;
using testing::WsServer;
using testing::WsSession;
namespace volc = stt::volcengine;

constexpr const char* kOperatorKey = "operator-key-secret";

std::string utterance(const char* text, int start, int end, bool definite) {
  return fmt::format(R"({{"text":"{}","start_time":{},"end_time":{},"definite":{}}})", text, start, end, definite);
}

// The operator's Volcengine streaming endpoint: an interim result after half a
// second of audio, a definite one after a second, the last one at the last frame.
void volcengine_upstream(WsSession& s) {
  if (s.request().header("x-api-key") != kOperatorKey) return s.refuse(401, R"({"message":"bad key"})");
  if (!s.accept()) return;
  size_t samples = 0;
  bool interim = false, definite = false;
  while (auto f = s.read()) {
    auto frame = volc::decode_client_frame(f->data);
    if (!frame || frame->kind != volc::ClientFrame::Kind::Audio) continue;
    samples += frame->payload.size() / 2;
    if (!interim && samples >= 8'000) {
      interim = true;
      s.send_binary(*volc::response_frame(R"({"result":{"utterances":[)" + utterance("你", 120, 480, false) + "]}}", false));
    }
    if (!definite && samples >= 16'000) {
      definite = true;
      s.send_binary(*volc::response_frame(
          R"({"result":{"text":"你好","utterances":[)" + utterance("你好", 120, 910, true) + "]}}", false));
    }
    if (frame->last) s.send_binary(*volc::response_frame(R"({"result":{"text":""}})", true));
  }
}

struct Upstream {
  WsServer stream{volcengine_upstream};
  FlashServer flash;
  AccountService service;
  testing::SignedUp user;
  Upstream()
      : service({.service_toml = fmt::format("[speech]\nrecognizer = \"volcengine\"\nvolcengine_stream_url = \"{}\"\n"
                                             "volcengine_flash_url = \"{}\"\n",
                                             stream.base_url() + "/api/v3/sauc/bigmodel_async",
                                             flash.base_url() + "/api/v3/auc/bigmodel/recognize/flash"),
                 .keys_toml = fmt::format("volcengine = \"{}\"\n", kOperatorKey)}),
        user(testing::sign_up(service)) {}
};

// Utterances and their times come through unchanged; upstream sees the
// operator's key, never the user's token.
TEST(AccountSpeechUpstream, VolcengineStreamsAreRelayed) {
  base::log::Capture logs;
  Upstream u;
  auto provider = testing::hosted_provider(u.service, u.user.token, 0);
  SttCollector got;
  ASSERT_TRUE(provider->start(got.on_segment(), got.on_error()));
  testing::push_audio(*provider, std::vector<int16_t>(24'000, 300));
  ASSERT_TRUE(got.wait([&] { return !testing::finals(got).empty() || !got.errors.empty(); }));
  provider->stop();
  ASSERT_TRUE(got.errors.empty()) << got.errors.front();
  ASSERT_EQ(got.segments.size(), 2u);
  EXPECT_EQ(got.segments[0].text, "你");
  EXPECT_EQ(got.segments[0].start_ms, 120u);
  EXPECT_FALSE(got.segments[0].is_final);
  EXPECT_EQ(got.segments[1].text, "你好");
  EXPECT_EQ(got.segments[1].start_ms, 120u);
  EXPECT_EQ(got.segments[1].end_ms, 910u);
  EXPECT_TRUE(got.segments[1].is_final);
  auto conn = u.stream.connections().at(0);
  EXPECT_EQ(conn.target, "/api/v3/sauc/bigmodel_async");
  EXPECT_EQ(conn.header("x-api-key"), kOperatorKey);
  EXPECT_EQ(conn.header("x-api-resource-id"), volc::kDurationResource);
  EXPECT_FALSE(conn.header("authorization"));
  for (const auto& r : logs.records()) {
    EXPECT_EQ(r.message.find(kOperatorKey), std::string::npos);
    EXPECT_EQ(r.message.find(u.user.token), std::string::npos);
  }
}

TEST(AccountSpeechUpstream, AFailingOperatorAccountRefusesTheUpgrade) {
  WsServer refusing([](WsSession& s) { s.refuse(403, R"({"message":"quota"})"); });
  AccountService service({.service_toml = fmt::format("[speech]\nrecognizer = \"volcengine\"\nvolcengine_stream_url = \"{}\"\n",
                                                      refusing.base_url()),
                          .keys_toml = "volcengine = \"k\"\n"});
  auto user = testing::sign_up(service);
  auto provider = testing::hosted_provider(service, user.token, 0);
  SttCollector got;
  ASSERT_TRUE(provider->start(got.on_segment(), got.on_error()));
  ASSERT_TRUE(got.wait([&] { return !got.errors.empty(); }));
  EXPECT_EQ(got.errors[0], "语音识别连接失败，请联系管理员检查语音接口、模型和密钥。");
}

// A recording goes to the file recognition in its direct mode, with the operator's key.
TEST(AccountSpeechUpstream, VolcengineRecordingsGoToTheFileRecognition) {
  Upstream u;
  const std::vector<int16_t> recording = testing::speech_audio({{0, 100}, {800, 400}});
  platform::Session session;
  session.base_url = u.service.origin();
  session.token = u.user.token;
  auto recognize = [&] {
    return stt::volcengine_flash::recognize(session, "", recording, std::make_shared<std::atomic<bool>>(false),
                                            {"rec-1", 30s}, "https://direct.invalid/flash");
  };
  u.flash.reply(FlashServer::answer(200, R"({"result":{"text":"你好，世界"}})"));
  auto text = recognize();
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text, "你好，世界");
  auto request = u.flash.requests().at(0);
  EXPECT_EQ(request.target, "/api/v3/auc/bigmodel/recognize/flash");
  EXPECT_EQ(request.header("x-api-key"), kOperatorKey);
  EXPECT_FALSE(request.header("authorization"));
  EXPECT_FALSE(request.header("idempotency-key"));
  EXPECT_EQ(FlashServer::samples_of(request.body), recording);

  u.flash.reply(FlashServer::answer(200, R"({"result":{"text":""}})", "20000003"));
  auto silent = stt::volcengine_flash::recognize(session, "", recording, std::make_shared<std::atomic<bool>>(false),
                                                 {"rec-2", 30s}, "https://direct.invalid/flash");
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error(), "录音中没有识别到语音。");
}

// Deepgram: an interim result after half a second, a final one after a
// second, and at CloseStream the final one for the rest, each with its start
// and duration.
void deepgram_upstream(WsSession& s) {
  if (s.request().header("authorization") != "Token dg-key") return s.refuse(401, "{}");
  if (!s.accept()) return;
  auto result = [&](const char* text, double start, double duration, bool final) {
    s.send_text(nlohmann::json{{"type", "Results"},
                               {"channel", {{"alternatives", {{{"transcript", text}}}}}},
                               {"start", start},
                               {"duration", duration},
                               {"is_final", final}}
                    .dump());
  };
  size_t samples = 0;
  bool interim = false, final = false;
  while (auto f = s.read()) {
    if (f->kind == testing::WsFrame::Kind::Text) {
      if (f->data == stt::deepgram::kCloseStream) {
        result("again", 1.0, 0.5, true);
        return;
      }
      continue;
    }
    samples += f->data.size() / 2;
    if (!interim && samples >= 8'000) {
      interim = true;
      result("hello", 0.25, 0.5, false);
    }
    if (!final && samples >= 16'000) {
      final = true;
      result("hello world", 0.25, 0.75, true);
    }
  }
}

struct DeepgramUpstream {
  WsServer stream{deepgram_upstream};
  AccountService service;
  testing::SignedUp user;
  DeepgramUpstream()
      : service({.service_toml = fmt::format("[speech]\nrecognizer = \"deepgram\"\ndeepgram_url = \"{}\"\n",
                                             stream.base_url() + "/v1/listen"),
                 .keys_toml = "deepgram = \"dg-key\"\n"}),
        user(testing::sign_up(service)) {}
};

TEST(AccountSpeechUpstream, DeepgramResultsBecomeUtterances) {
  DeepgramUpstream d;
  auto provider = testing::hosted_provider(d.service, d.user.token, 0);
  SttCollector got;
  ASSERT_TRUE(provider->start(got.on_segment(), got.on_error()));
  testing::push_audio(*provider, std::vector<int16_t>(20'000, 300));
  ASSERT_TRUE(got.wait([&] { return !testing::finals(got).empty() || !got.errors.empty(); }));
  provider->stop();
  ASSERT_TRUE(got.errors.empty()) << got.errors.front();
  ASSERT_EQ(got.segments.size(), 2u);
  EXPECT_EQ(got.segments[0].text, "hello");
  EXPECT_EQ(got.segments[0].end_ms, 750u);
  EXPECT_FALSE(got.segments[0].is_final);
  EXPECT_EQ(got.segments[1].text, "hello world");
  EXPECT_EQ(got.segments[1].start_ms, 250u);
  EXPECT_EQ(got.segments[1].end_ms, 1000u);
  EXPECT_TRUE(got.segments[1].is_final);
  auto conn = d.stream.connections().at(0);
  EXPECT_TRUE(conn.target.starts_with("/v1/listen?model=nova-2&encoding=linear16&sample_rate=16000"));
  EXPECT_TRUE(conn.target.ends_with("&language=en-US"));
}

// The client's last frame: Deepgram is asked for its last results, which
// come back with the response flagged last; a recording goes the same way.
TEST(AccountSpeechUpstream, DeepgramFinishesWithItsLastResults) {
  DeepgramUpstream d;
  auto [sender, receiver] = stt::audio_queue();
  sender->send({std::vector<int16_t>(20'000, 300), 16000, 1});
  sender.reset();
  SttCollector got;
  volc::run_worker({stt::hosted_stream_url(d.service.origin()), d.user.token, volc::kDurationResource,
                    std::move(receiver), std::make_shared<std::atomic<bool>>(true), got.on_segment(), got.on_error(),
                    base::CancellationToken(), 0, testing::quick_volcengine(), std::nullopt, true});
  EXPECT_TRUE(got.errors.empty()) << got.errors.front();
  ASSERT_FALSE(got.segments.empty());
  EXPECT_EQ(got.segments.back().text, "again");
  EXPECT_EQ(got.segments.back().start_ms, 1000u);
  EXPECT_EQ(got.segments.back().end_ms, 1500u);

  platform::Session session;
  session.base_url = d.service.origin();
  session.token = d.user.token;
  auto text = stt::volcengine_flash::recognize(session, "", std::vector<int16_t>(20'000, 300),
                                               std::make_shared<std::atomic<bool>>(false), {"rec-1", 30s},
                                               "https://direct.invalid/flash");
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text, "hello world again");
}

}  // namespace
}  // namespace nelvo::account
