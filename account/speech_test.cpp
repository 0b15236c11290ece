#include <gtest/gtest.h>

#include <fmt/format.h>

#include <future>
#include <thread>

#include "account/speech/pocketsphinx.hpp"
#include "account/speech/stream.hpp"
#include "base/log.hpp"
#include "net/websocket.hpp"
#include "platform/session.hpp"
#include "stt/volcengine_flash.hpp"
#include "support/account_service.hpp"
#include "support/account_speech.hpp"
#include "support/pulse_server.hpp"
#include "support/scripted_recognizer.hpp"
#include "support/spoken_audio.hpp"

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
  explicit Speech(std::string toml = "", bool scripted = true, speech::SpeechLimits limits = {})
      : service({.service_toml = std::move(toml),
                 .speech_recognizer = scripted ? recognizer : nullptr,
                 .speech_limits = limits}) {}
};

// A paused meeting gives its decoder back after this long (15 s in service).
speech::SpeechLimits quick_idle(size_t decoders = speech::default_decoder_cap()) {
  speech::SpeechLimits limits;
  limits.idle = 1s;
  limits.decoders = decoders;
  return limits;
}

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
  // The next error frame's text, which the program's client does not read.
  std::optional<std::string> error_text(std::chrono::milliseconds timeout = 10s) {
    const auto deadline = wsk::Clock::now() + timeout;
    while (wsk::Clock::now() < deadline) {
      if (auto r = conn->take()) {
        if (r->kind != wsk::Received::Kind::Message) return std::nullopt;
        const std::string& d = r->message.data;
        if (d.size() >= 12 && (static_cast<uint8_t>(d[1]) >> 4) == 0xF) return d.substr(12);
        continue;
      }
      runtime->wait_until(deadline);
    }
    return std::nullopt;
  }
  // True once the service has closed the connection.
  bool ends(std::chrono::milliseconds timeout = 10s) {
    const auto deadline = wsk::Clock::now() + timeout;
    while (wsk::Clock::now() < deadline) {
      if (auto r = conn->take()) {
        if (r->kind != wsk::Received::Kind::Message) return true;
        continue;
      }
      runtime->wait_until(deadline);
    }
    return false;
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

// A meeting paused past the idle limit: its connection gives its decoder
// back and stays; the next audio opens another, whose utterances go on on
// the connection's own time line.
TEST(AccountSpeechStream, APausedStreamGivesBackItsDecoderAndGoesOn) {
  Speech s("", true, quick_idle());
  auto user = testing::sign_up(s.service);
  auto provider = testing::hosted_provider(s.service, user.token, 0);
  SttCollector got;
  ASSERT_TRUE(provider->start(got.on_segment(), got.on_error()));
  testing::push_audio(*provider, testing::speech_audio({{0, 500}, {1000, 1000}, {0, 500}}));
  ASSERT_TRUE(got.wait([&] { return testing::finals(got).size() == 1 || !got.errors.empty(); }));
  ASSERT_TRUE(s.recognizer->wait([&] { return s.recognizer->alive() == 0; }));
  const int before = s.recognizer->opened();

  testing::push_audio(*provider, testing::speech_audio({{2000, 1000}, {0, 500}}));
  ASSERT_TRUE(got.wait([&] { return testing::finals(got).size() == 2 || !got.errors.empty(); }));
  provider->stop();
  ASSERT_TRUE(got.errors.empty()) << got.errors.front();
  // One more for the audio after the pause (a loaded machine may pause its sender too).
  EXPECT_GT(s.recognizer->opened(), before);
  EXPECT_EQ(heard(got), (std::vector<Heard>{{"w1000", 500, std::nullopt, false},
                                             {"w1000", 500, 1500, true},
                                             {"w2000", 2000, std::nullopt, false},
                                             {"w2000", 2000, 3000, true}}));
  EXPECT_TRUE(s.recognizer->wait([&] { return s.recognizer->alive() == 0; }));
}

// Every decoder of the service is one of its cap, streams and recordings
// alike: beyond it an upgrade and a recording get 429, and a paused stream
// whose audio comes back then gets the cooldown error frame and is closed.
TEST(AccountSpeechStream, DecodersAreCappedAcrossTheService) {
  Speech s("", true, quick_idle(1));
  auto user = testing::sign_up(s.service);
  base::log::Capture logs;
  // A decoder's place is free once its connection says so, just after the decoder went.
  auto said = [&](std::string_view what, size_t times) {
    return testing::wait_until([&] {
      size_t n = 0;
      for (const auto& r : logs.records()) n += r.message.find(what) != std::string::npos;
      return n == times;
    });
  };
  RawStream paused(s.service, user.token);
  ASSERT_TRUE(paused.conn);
  paused.open();
  paused.audio(700, 5);
  ASSERT_TRUE(s.recognizer->wait([&] { return s.recognizer->fed() == 5 * volc::kMaxFrameSamples; }));
  ASSERT_TRUE(said("gave back its decoder", 1));

  // Another stream takes the one decoder and keeps it busy.
  s.recognizer->hold();
  RawStream speaking(s.service, user.token);
  ASSERT_TRUE(speaking.conn);
  speaking.open();
  speaking.audio(300, 1);
  ASSERT_TRUE(s.recognizer->wait([&] { return s.recognizer->waiting(); }));
  RawStream refused(s.service, user.token);
  ASSERT_TRUE(refused.refused);
  EXPECT_EQ(refused.refused->status, 429);
  EXPECT_EQ(Json::parse(refused.refused->body.value_or(""), nullptr, false)["code"], "UPSTREAM_COOLDOWN");
  platform::Session session{s.service.origin(), user.token, "", {}, ""};
  auto recording = stt::volcengine_flash::recognize(session, "", testing::speech_audio({{0, 200}, {300, 500}, {0, 400}}),
                                                    std::make_shared<std::atomic<bool>>(false), {"rec-1", 30s},
                                                    "https://direct.invalid/flash");
  ASSERT_FALSE(recording);
  EXPECT_EQ(recording.error(), "语音识别繁忙，请稍后重试。");

  paused.audio(700, 1);
  EXPECT_EQ(paused.error_text(), std::string(speech::kCooldown));
  EXPECT_TRUE(paused.ends());
  EXPECT_EQ(s.recognizer->alive(), 1);

  s.recognizer->release();
  speaking.conn.reset();
  ASSERT_TRUE(said("a connection ended", 2));
  recording = stt::volcengine_flash::recognize(session, "", testing::speech_audio({{0, 200}, {300, 500}, {0, 400}}),
                                               std::make_shared<std::atomic<bool>>(false), {"rec-1", 30s},
                                               "https://direct.invalid/flash");
  ASSERT_TRUE(recording) << recording.error();
  EXPECT_EQ(*recording, "w300");
}

// PocketSphinx for real: a sentence, a pause past the idle limit, another
// sentence on the same connection, recognised by a decoder that starts from
// the cepstral mean the first one measured.
TEST(AccountSpeechStream, APausedMeetingIsRecognisedWhenItResumes) {
  if (auto missing = testing::missing_program({"espeak-ng", "sox"})) GTEST_SKIP() << *missing << " is not installed";
  testing::TempDir dir;
  const auto& everyday = testing::everyday_sentences();
  auto spoken = testing::speak_sentences({everyday[2], everyday[3]}, dir.path());
  ASSERT_TRUE(spoken) << spoken.error();
  const auto& sentences = spoken->sentences;
  // Cut in the middle of the gap: what the first part's decoder heard, then the pause.
  const size_t cut = (sentences[0].last + sentences[1].first) / 2;

  class Watched final : public speech::Recognizer {
   public:
    explicit Watched(std::unique_ptr<speech::Recognizer> inner) : inner_(std::move(inner)) {}
    base::Result<std::unique_ptr<speech::Decoder>> open() override { return watch(inner_->open()); }
    base::Result<std::unique_ptr<speech::Decoder>> open_from(const std::vector<float>& mean) override {
      {
        std::lock_guard lock(m);
        means.push_back(mean);
      }
      return watch(inner_->open_from(mean));
    }
    base::Result<std::string> recognize(std::span<const int16_t> samples, const base::CancellationToken& token) override {
      return inner_->recognize(samples, token);
    }
    bool wait_alive(int n) {
      std::unique_lock lock(m);
      return cv.wait_for(lock, 30s, [&] { return alive == n; });
    }
    std::mutex m;
    std::condition_variable cv;
    int alive = 0, opened = 0;
    std::vector<std::vector<float>> means;

   private:
    class Decoder final : public speech::Decoder {
     public:
      Decoder(Watched& w, std::unique_ptr<speech::Decoder> inner) : w_(w), inner_(std::move(inner)) {}
      ~Decoder() override {
        inner_.reset();
        std::lock_guard lock(w_.m);
        --w_.alive;
        w_.cv.notify_all();
      }
      base::Result<std::vector<speech::Utterance>> feed(std::span<const int16_t> samples) override {
        return inner_->feed(samples);
      }
      base::Result<std::vector<speech::Utterance>> finish() override { return inner_->finish(); }
      std::vector<float> measured_mean() const override { return inner_->measured_mean(); }

     private:
      Watched& w_;
      std::unique_ptr<speech::Decoder> inner_;
    };
    base::Result<std::unique_ptr<speech::Decoder>> watch(base::Result<std::unique_ptr<speech::Decoder>> d) {
      if (!d) return d;
      std::lock_guard lock(m);
      ++alive;
      ++opened;
      return std::unique_ptr<speech::Decoder>(new Decoder(*this, std::move(*d)));
    }
    std::unique_ptr<speech::Recognizer> inner_;
  };
  auto sphinx = speech::make_pocketsphinx();
  ASSERT_TRUE(sphinx) << sphinx.error();
  auto watched = std::make_shared<Watched>(std::move(*sphinx));
  speech::SpeechLimits limits;
  limits.idle = 1s;
  AccountService service({.speech_recognizer = watched, .speech_limits = limits});
  auto user = testing::sign_up(service);
  // The decoder loads before the upgrade is answered: slow on a loaded machine.
  stt::ProviderContext context;
  context.hosted_base = service.origin();
  context.volcengine_timing = testing::quick_volcengine();
  context.volcengine_timing.connect = 60s;
  auto provider = std::move(*stt::create_provider("volcengine", user.token, volc::kDurationResource, 1, std::nullopt,
                                                  false, context));
  SttCollector got;
  ASSERT_TRUE(provider->start(got.on_segment(), got.on_error()));
  const auto& all = spoken->samples;
  testing::push_audio(*provider, {all.begin(), all.begin() + static_cast<std::ptrdiff_t>(cut)});
  ASSERT_TRUE(got.wait([&] { return !testing::finals(got).empty() || !got.errors.empty(); }, 60s));
  ASSERT_TRUE(watched->wait_alive(0));

  testing::push_audio(*provider, {all.begin() + static_cast<std::ptrdiff_t>(cut), all.end()});
  const uint64_t second_from = sentences[1].first * 1000 / 16000;
  auto second_heard = [&] {
    for (const auto& f : testing::finals(got))
      if (f.start_ms && *f.start_ms + 500 >= second_from) return true;
    return false;
  };
  ASSERT_TRUE(got.wait([&] { return second_heard() || !got.errors.empty(); }, 60s));
  provider->stop();
  ASSERT_TRUE(watched->wait_alive(0));
  ASSERT_TRUE(got.errors.empty()) << got.errors.front();
  // A decoder for each side of the pause, or more where a loaded machine held its audio back.
  EXPECT_GE(watched->opened, 2);
  ASSERT_FALSE(watched->means.empty());
  EXPECT_FALSE(watched->means.back().empty());

  std::string first_text, second_text;
  for (const auto& f : testing::finals(got)) {
    ASSERT_TRUE(f.start_ms && f.end_ms);
    const uint64_t at = *f.start_ms * 16;
    (at + 8000 >= sentences[1].first ? second_text : first_text) += f.text + " ";
    // Each turn lies in its own sentence's time, give or take half a second.
    const auto& own = at + 8000 >= sentences[1].first ? sentences[1] : sentences[0];
    EXPECT_LE(*f.start_ms, own.last / 16 + 500) << f.text;
    EXPECT_GE(*f.end_ms + 500, own.first / 16) << f.text;
  }
  // A decoder that heard both sentences without a pause gets the second one
  // right (measured), and so does the one that took over after the pause.
  EXPECT_LT(testing::word_errors(sentences[1].text, second_text).rate(), 0.5) << second_text;
  EXPECT_FALSE(first_text.empty());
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
