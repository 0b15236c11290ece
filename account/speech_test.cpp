#include <gtest/gtest.h>

#include <fmt/format.h>

#include <future>
#include <thread>

#include "account/speech/stream.hpp"
#include "base/log.hpp"
#include "net/websocket.hpp"
#include "platform/session.hpp"
#include "stt/volcengine_flash.hpp"
#include "support/account_service.hpp"
#include "support/account_speech.hpp"
#include "support/scripted_recognizer.hpp"

namespace nelvo::account {
namespace {

using namespace std::chrono_literals;
using testing::AccountService;
using testing::ScriptedRecognizer;
using testing::SttCollector;
namespace volc = stt::volcengine;
namespace wsk = net::websocket;

struct Speech {
  std::shared_ptr<ScriptedRecognizer> recognizer = std::make_shared<ScriptedRecognizer>();
  AccountService service;
  explicit Speech(std::string toml = "", bool scripted = true)
      : service({.service_toml = std::move(toml), .speech_recognizer = scripted ? recognizer : nullptr}) {}
};

Balance balance(AccountService& service, const testing::SignedUp& user) {
  return *service.service().context().credits->balance(user.id);
}
std::vector<LedgerEntry> speech_entries(AccountService& service, const testing::SignedUp& user) {
  std::vector<LedgerEntry> out;
  auto ledger = service.service().context().credits->ledger(user.id);
  for (auto& e : *ledger)
    if (e.kind == "speech") out.push_back(e);
  return out;
}

struct Heard {
  std::string text;
  std::optional<uint64_t> start, end;
  bool final;
  bool operator==(const Heard&) const = default;
};
// An interim text's end is where the audio stood at that moment: only a definite one's is fixed.
std::vector<Heard> heard(SttCollector& got) {
  std::lock_guard lock(got.m);
  std::vector<Heard> out;
  for (const auto& s : got.segments) out.push_back({s.text, s.start_ms, s.is_final ? s.end_ms : std::nullopt, s.is_final});
  return out;
}

// The websocket as a client that writes its own frames, through the program's client.
struct RawStream {
  std::unique_ptr<wsk::Runtime> runtime = std::move(*wsk::Runtime::create());
  std::unique_ptr<wsk::Connection> conn;
  std::optional<wsk::ConnectError> refused;

  RawStream(const AccountService& service, const std::string& token,
            std::string resource = volc::kDurationResource) {
    auto c = wsk::Connection::connect(*runtime,
                                      {stt::hosted_stream_url(service.origin()),
                                       {{"Authorization", "Bearer " + token, true},
                                        {"X-Api-Resource-Id", std::move(resource), false}},
                                       std::nullopt},
                                      wsk::Clock::now() + 10s, [] { return false; });
    if (c) {
      conn = std::move(*c);
    } else {
      refused = c.error();
    }
  }
  bool send(std::string_view data, wsk::Message::Kind kind = wsk::Message::Kind::Binary) {
    return conn->send(kind, data, wsk::Clock::now() + 10s, [] { return false; }) == wsk::SendResult::Sent;
  }
  void open() { ASSERT_TRUE(send(*volc::full_client_request())); }
  void audio(int16_t value, size_t frames) {
    auto frame = *volc::audio_frame(std::vector<int16_t>(volc::kMaxFrameSamples, value), false);
    for (size_t i = 0; i < frames; ++i) ASSERT_TRUE(send(frame));
  }
  // The next frame from the service as the program decodes it; nothing once it ended.
  std::optional<volc::ServerFrame> next(std::chrono::milliseconds timeout = 10s) {
    const auto deadline = wsk::Clock::now() + timeout;
    while (wsk::Clock::now() < deadline) {
      if (auto r = conn->take()) {
        if (r->kind != wsk::Received::Kind::Message) return std::nullopt;
        if (r->message.kind != wsk::Message::Kind::Binary) continue;
        auto frame = volc::decode_server_frame(r->message.data);
        EXPECT_TRUE(frame) << "the program could not read a frame";
        if (!frame) return std::nullopt;
        return *frame;
      }
      runtime->wait_until(deadline);
    }
    return std::nullopt;
  }
  // The error frame that ends the recognition, past any responses before it.
  std::optional<uint32_t> error_code() {
    while (auto f = next()) {
      if (f->kind == volc::ServerFrame::Kind::Error) return f->error_code;
    }
    return std::nullopt;
  }
};

// Speech, then a pause, then more: interim text while each word is heard,
// one definite utterance at each pause, times from the connection's audio.
// Listening ends by dropping the socket: a normal end, charged for what came.
TEST(AccountSpeechStream, UtterancesTimesAndADroppedSocket) {
  Speech s("[prices]\nspeech_credits = 2\nspeech_block_seconds = 1\n");
  auto user = testing::sign_up(s.service, 100);
  auto provider = testing::hosted_provider(s.service, user.token, 1);
  SttCollector got;
  ASSERT_TRUE(provider->start(got.on_segment(), got.on_error()));
  testing::push_audio(*provider, testing::speech_audio({{0, 500}, {1000, 1000}, {0, 500}, {2000, 1000}, {0, 500}}));
  ASSERT_TRUE(got.wait([&] { return testing::finals(got).size() == 2 || !got.errors.empty(); }));
  provider->stop();
  ASSERT_TRUE(got.errors.empty()) << got.errors.front();
  EXPECT_EQ(heard(got), (std::vector<Heard>{{"w1000", 500, std::nullopt, false},
                                             {"w1000", 500, 1500, true},
                                             {"w2000", 2000, std::nullopt, false},
                                             {"w2000", 2000, 3000, true}}));
  for (const auto& seg : got.segments) EXPECT_EQ(seg.source, 1);
  // The decoder is freed and the 3.3 to 3.5 s received are 4 blocks of 1 s.
  ASSERT_TRUE(s.recognizer->wait([&] { return s.recognizer->alive() == 0; }));
  ASSERT_TRUE(testing::wait_until([&] { return balance(s.service, user).held == 0 && balance(s.service, user).available == 92; }));
  auto entries = speech_entries(s.service, user);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].balance_delta, -8);
  EXPECT_EQ(s.recognizer->opened(), 1);
}

// A meeting's microphone and system audio at once: each its own decoder, its own words and times.
TEST(AccountSpeechStream, TwoConnectionsAtOnce) {
  Speech s;
  auto user = testing::sign_up(s.service);
  auto mic = testing::hosted_provider(s.service, user.token, 0);
  auto system = testing::hosted_provider(s.service, user.token, 1);
  SttCollector mic_got, system_got;
  ASSERT_TRUE(mic->start(mic_got.on_segment(), mic_got.on_error()));
  ASSERT_TRUE(system->start(system_got.on_segment(), system_got.on_error()));
  auto mic_audio = testing::speech_audio({{0, 200}, {300, 600}, {0, 600}});
  auto system_audio = testing::speech_audio({{0, 400}, {700, 600}, {0, 400}});
  for (size_t at = 0; at < mic_audio.size(); at += 1'600) {
    mic->push_audio({std::vector<int16_t>(mic_audio.begin() + at, mic_audio.begin() + at + 1'600), 16000, 1});
    system->push_audio({std::vector<int16_t>(system_audio.begin() + at, system_audio.begin() + at + 1'600), 16000, 1});
  }
  ASSERT_TRUE(mic_got.wait([&] { return !testing::finals(mic_got).empty() || !mic_got.errors.empty(); }));
  ASSERT_TRUE(system_got.wait([&] { return !testing::finals(system_got).empty() || !system_got.errors.empty(); }));
  EXPECT_EQ(s.recognizer->peak(), 2);
  mic->stop();
  system->stop();
  EXPECT_EQ(heard(mic_got), (std::vector<Heard>{{"w300", 200, std::nullopt, false}, {"w300", 200, 800, true}}));
  EXPECT_EQ(heard(system_got),
            (std::vector<Heard>{{"w700", 400, std::nullopt, false}, {"w700", 400, 1000, true}}));
  EXPECT_TRUE(s.recognizer->wait([&] { return s.recognizer->alive() == 0; }));
}

// The program's worker with its audio queue closed sends its last frame and
// ends by itself once the response flagged last came (it waits 2 s for it).
TEST(AccountSpeechStream, TheLastFrameGetsTheLastResponse) {
  Speech s;
  auto user = testing::sign_up(s.service);
  auto [sender, receiver] = stt::audio_queue();
  sender->send({testing::speech_audio({{0, 200}, {500, 700}}), 16000, 1});
  sender.reset();
  SttCollector got;
  auto running = std::make_shared<std::atomic<bool>>(true);
  volc::WorkerContext ctx{stt::hosted_stream_url(s.service.origin()),
                          user.token,
                          volc::kDurationResource,
                          std::move(receiver),
                          running,
                          got.on_segment(),
                          got.on_error(),
                          base::CancellationToken(),
                          0,
                          testing::quick_volcengine(),
                          std::nullopt,
                          true};
  volc::run_worker(std::move(ctx));
  EXPECT_TRUE(got.errors.empty()) << got.errors.front();
  // Speech up to the end: the last words come out definite with the last response.
  EXPECT_EQ(heard(got).back(), (Heard{"w500", 200, 900, true}));
  EXPECT_TRUE(s.recognizer->wait([&] { return s.recognizer->alive() == 0; }));
}

// Refused before the upgrade, with a JSON body whose code the program turns into its text.
TEST(AccountSpeechStream, RefusedUpgradesSayWhy) {
  struct Case {
    const char* name;
    std::string toml;
    bool scripted;
    std::function<void(Speech&, testing::SignedUp&, std::vector<std::unique_ptr<stt::SttProvider>>&)> before;
    int status;
    std::optional<std::string> code;
    std::string shown;
  } cases[] = {
      {"wrong token", "", true, [](Speech&, testing::SignedUp& u, auto&) { u.token = "not-" + u.token; }, 401,
       std::nullopt, "Volcengine speech connection rejected (HTTP 401)"},
      {"revoked token", "", true,
       [](Speech& s, testing::SignedUp& u, auto&) { ASSERT_TRUE(s.service.service().context().tokens->revoke(u.token)); },
       401, std::nullopt, "Volcengine speech connection rejected (HTTP 401)"},
      {"no recogniser", "[speech]\nrecognizer = \"none\"\n", false, nullptr, 503, "SPEECH_UNAVAILABLE",
       "服务端语音识别尚未配置或启用，请联系管理员检查语音服务。"},
      {"recogniser fails to open", "", true, [](Speech& s, auto&, auto&) { s.recognizer->open_error = "no model"; }, 502,
       "UPSTREAM_FAILED", "语音识别连接失败，请联系管理员检查语音接口、模型和密钥。"},
      {"connections per account", "[speech]\nconnections_per_account = 1\n", true,
       [](Speech& s, testing::SignedUp& u, auto& open) {
         open.push_back(testing::hosted_provider(s.service, u.token, 0));
         ASSERT_TRUE(open.back()->start([](stt::TranscriptSegment) {}, [](std::string) {}));
         ASSERT_TRUE(s.recognizer->wait([&] { return s.recognizer->opened() == 1; }));
       },
       429, "UPSTREAM_COOLDOWN", "语音连接正在冷却，请稍后重新开启听音。"},
      {"no credits", "[prices]\nspeech_credits = 1\n", true, nullptr, 402, std::nullopt,
       "Volcengine speech connection rejected (HTTP 402)"},
  };
  for (auto& c : cases) {
    Speech s(c.toml, c.scripted);
    auto user = testing::sign_up(s.service);
    std::vector<std::unique_ptr<stt::SttProvider>> open;
    if (c.before) c.before(s, user, open);
    RawStream raw(s.service, user.token);
    ASSERT_TRUE(raw.refused) << c.name;
    EXPECT_EQ(raw.refused->status, c.status) << c.name;
    auto body = Json::parse(raw.refused->body.value_or(""), nullptr, false);
    ASSERT_TRUE(body.is_object()) << c.name;
    EXPECT_TRUE(body["message"].is_string()) << c.name;
    if (c.code) {
      EXPECT_EQ(body["code"], *c.code) << c.name;
    }

    auto provider = testing::hosted_provider(s.service, user.token, 1);
    SttCollector got;
    ASSERT_TRUE(provider->start(got.on_segment(), got.on_error()));
    ASSERT_TRUE(got.wait([&] { return !got.errors.empty(); })) << c.name;
    EXPECT_EQ(got.errors[0], c.shown) << c.name;
  }
  Speech s;
  auto user = testing::sign_up(s.service);
  RawStream wrong_resource(s.service, user.token, "volc.other");
  ASSERT_TRUE(wrong_resource.refused);
  EXPECT_EQ(wrong_resource.refused->status, 400);
}

// A frame the program would never send ends that recognition with an error
// frame; the service goes on serving.
TEST(AccountSpeechStream, MalformedOrOversizeFramesGetAnErrorFrame) {
  Speech s;
  auto user = testing::sign_up(s.service);
  auto eight_khz = *volc::encode_frame(0x10, 0x11, R"({"audio":{"bits":16,"channel":1,"rate":8000}})");
  std::string huge = std::string{0x11, 0x20, 0x00, 0x00} + std::string{0x00, 0x20, 0x00, 0x00} + std::string(2 << 20, '\0');
  struct Case {
    const char* name;
    bool open_first;
    std::string frame;
    wsk::Message::Kind kind = wsk::Message::Kind::Binary;
    uint32_t code = speech::kCodeBadRequest;
  } cases[] = {
      {"a text message", false, "{}", wsk::Message::Kind::Text},
      {"not a frame", false, "hello, service"},
      {"audio before the request", false, *volc::audio_frame(std::vector<int16_t>(10, 1), false)},
      {"8 kHz audio", false, eight_khz, wsk::Message::Kind::Binary, speech::kCodeBadFormat},
      {"3,201 samples", true, *volc::audio_frame(std::vector<int16_t>(volc::kMaxFrameSamples + 1, 1), false)},
      {"2 MiB", true, huge},
      {"a second request", true, *volc::full_client_request()},
  };
  for (const auto& c : cases) {
    RawStream raw(s.service, user.token);
    ASSERT_TRUE(raw.conn) << c.name;
    if (c.open_first) raw.open();
    ASSERT_TRUE(raw.send(c.frame, c.kind)) << c.name;
    EXPECT_EQ(raw.error_code(), c.code) << c.name;
  }
  EXPECT_TRUE(s.recognizer->wait([&] { return s.recognizer->alive() == 0; }));
  auto provider = testing::hosted_provider(s.service, user.token, 0);
  SttCollector got;
  ASSERT_TRUE(provider->start(got.on_segment(), got.on_error()));
  testing::push_audio(*provider, testing::speech_audio({{5, 300}, {0, 400}}));
  ASSERT_TRUE(got.wait([&] { return !testing::finals(got).empty() || !got.errors.empty(); }));
  EXPECT_EQ(testing::finals(got).at(0).text, "w5");
}

// A recogniser that lags: the service keeps reading, holds up to 30 s per
// connection without dropping any, says so in its log, and past that ends
// the connection with an error frame.
TEST(AccountSpeechStream, ALaggingRecogniser) {
  Speech s;
  auto user = testing::sign_up(s.service);
  base::log::Capture logs;
  s.recognizer->hold();
  {
    // 30.2 s: the first frame is in the held decoder, 30 s wait behind it.
    RawStream raw(s.service, user.token);
    raw.open();
    raw.audio(100, 151);
    ASSERT_TRUE(testing::wait_until([&] { return logs.contains("behind on a connection"); }));
    s.recognizer->release();
    ASSERT_TRUE(s.recognizer->wait([&] { return s.recognizer->fed() == 151 * volc::kMaxFrameSamples; }));
    auto f = raw.next();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->kind, volc::ServerFrame::Kind::Response);
  }
  s.recognizer->hold();
  RawStream raw(s.service, user.token);
  raw.open();
  raw.audio(100, 156);  // over 30 s behind whatever the held decoder took
  EXPECT_EQ(raw.error_code(), speech::kCodeBusy);
  s.recognizer->release();
}

}  // namespace
}  // namespace nelvo::account
