// A listening session on a private PulseAudio daemon whose microphone hears
// the speakers again (a real echo), with the speech services as local
// websocket fixtures that answer what each connection hears.
#include <gtest/gtest.h>

#include <cmath>

#include "audio/recorder.hpp"
#include "base/compress.hpp"
#include "base/fs.hpp"
#include "base/log.hpp"
#include "storage/records.hpp"
#include "stt/volcengine.hpp"
#include "support/listen_fixture.hpp"
#include "support/pulse_server.hpp"
#include "support/ws_server.hpp"

namespace nelvo::listen {
namespace {

using testing::ListenFixture;
using testing::PulseServer;
using testing::wait_until;
using testing::WsFrame;
using testing::WsServer;
using testing::WsSession;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kThem = "We should ship it on Friday.";
constexpr const char* kEcho = "ship it on Friday";
constexpr const char* kMe = "I agree, let's do that.";

struct Protocol {
  const char* name;
  std::string provider, model;
  // The samples a client frame carries, or nothing.
  std::function<std::optional<std::vector<int16_t>>(const WsFrame&)> audio;
  std::function<void(WsSession&, const std::string& text, uint64_t start_ms, uint64_t end_ms)> reply;
};

std::vector<int16_t> pcm(std::string_view bytes) {
  std::vector<int16_t> out(bytes.size() / 2);
  for (size_t i = 0; i < out.size(); ++i)
    out[i] = static_cast<int16_t>(static_cast<uint8_t>(bytes[2 * i]) | (static_cast<uint8_t>(bytes[2 * i + 1]) << 8));
  return out;
}

std::string be32(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

Protocol deepgram() {
  return {"deepgram", "deepgram", "nova-2",
          [](const WsFrame& f) -> std::optional<std::vector<int16_t>> {
            if (f.kind != WsFrame::Kind::Binary) return std::nullopt;
            return pcm(f.data);
          },
          [](WsSession& s, const std::string& text, uint64_t start_ms, uint64_t) {
            s.send_text(nlohmann::json{{"channel", {{"alternatives", {{{"transcript", text}}}}}},
                                       {"start", static_cast<double>(start_ms) / 1000.0},
                                       {"is_final", true}}
                            .dump());
          }};
}

Protocol volcengine() {
  return {"volcengine", "volcengine", "volc.seedasr.sauc.duration",
          [](const WsFrame& f) -> std::optional<std::vector<int16_t>> {
            if (f.kind != WsFrame::Kind::Binary || f.data.size() < 8 || (static_cast<uint8_t>(f.data[1]) >> 4) != 2)
              return std::nullopt;
            auto raw = base::compress::gunzip(std::string_view(f.data).substr(8));
            if (!raw) return std::nullopt;
            return pcm(*raw);
          },
          [](WsSession& s, const std::string& text, uint64_t start_ms, uint64_t end_ms) {
            nlohmann::json utterance = {
                {"text", text}, {"start_time", start_ms}, {"end_time", end_ms}, {"definite", true}};
            auto gz = *stt::volcengine::gzip_fast(nlohmann::json{{"result", {{"utterances", {utterance}}}}}.dump());
            s.send_binary(std::string{0x11, static_cast<char>(0x90), 0x11, 0x00} +
                          be32(static_cast<uint32_t>(gz.size())) + gz);
          }};
}

// The speech service of the test: the first connection to hear speech is the
// other party's (system audio hears it before the room echoes it into the
// microphone). Each stretch of speech is answered when it has ended.
struct Room {
  explicit Room(Protocol p) : protocol(std::move(p)) {}
  Protocol protocol;
  std::mutex m;
  bool them_taken = false;

  void serve(WsSession& s) {
    if (!s.accept()) return;
    std::optional<bool> them;
    uint64_t samples = 0, onset = 0, quiet = 0;
    bool loud = false;
    int spans = 0;
    while (auto f = s.read()) {
      auto audio = protocol.audio(*f);
      if (!audio || audio->empty()) continue;
      double sum = 0;
      for (int16_t v : *audio) sum += static_cast<double>(v) * v;
      bool speech = std::sqrt(sum / static_cast<double>(audio->size())) > 600;
      if (speech) {
        if (!loud) onset = samples;
        if (!them) {
          std::lock_guard lock(m);
          them = !std::exchange(them_taken, true);
        }
        loud = true;
        quiet = 0;
      } else if (loud && (quiet += audio->size()) >= 8000) {
        loud = false;
        uint64_t end = samples + audio->size() - quiet;
        const char* text = *them ? kThem : spans == 0 ? kEcho : kMe;
        protocol.reply(s, text, onset / 16, end / 16);
        ++spans;
      }
      samples += audio->size();
    }
  }
};

std::optional<std::string> run(const std::string& program, std::vector<std::string> args) {
  auto path = testing::find_program(program);
  if (!path) return std::nullopt;
  sys::ProcessSpec spec;
  spec.program = *path;
  spec.args = std::move(args);
  spec.stdout_mode = sys::Stdio::Pipe;
  spec.stderr_mode = sys::Stdio::Pipe;
  auto p = sys::Process::spawn(spec);
  if (!p) return std::nullopt;
  auto out = sys::collect(*p, 30s);
  if (!out || !out->exit.status.success()) return std::nullopt;
  return out->out + out->err;
}

TEST(ListenAudio, ARealSessionDropsTheEchoAndRecordsBothSides) {
  for (const auto& protocol : {deepgram(), volcengine()}) {
    if (auto missing = testing::missing_program({"espeak-ng", "sox", "soxi", "paplay"})) GTEST_SKIP() << *missing << " is not installed";
    PulseServer pulse(PulseServer::Echo{});
    if (!pulse.error().empty()) GTEST_SKIP() << pulse.error();
    const fs::path them_wav = pulse.dir() / "them.wav", me_wav = pulse.dir() / "me.wav";
    ASSERT_TRUE(run("espeak-ng", {"-w", them_wav.string(), kThem}));
    ASSERT_TRUE(run("espeak-ng", {"-v", "en-us", "-w", me_wav.string(), kMe}));

    Room room(protocol);
    WsServer service([&room](WsSession& s) { room.serve(s); });
    ListenFixture f;
    f.s->listen_backend = {};
    f.s->speech_endpoints.deepgram = service.base_url() + "/v1/listen";
    f.s->speech_endpoints.volcengine = service.base_url() + "/api/v3/sauc/bigmodel_async";
    f.app.configure([&](config::Config& c) {
      c.models.stt_provider = protocol.provider;
      c.models.stt_model = protocol.model;
    });
    f.s->keystore.store.entries[protocol.provider] = "test-key";
    base::log::Capture logs;
    auto reply = f.start();
    ASSERT_EQ(reply["state"], "listening") << protocol.name;
    ASSERT_EQ(reply["mic"], true) << protocol.name;
    ASSERT_TRUE(service.wait_for([](const auto& c) { return c.size() == 2; }, 10s)) << protocol.name;

    ASSERT_TRUE(pulse.play_file("speakers", them_wav)) << protocol.name;
    ASSERT_TRUE(wait_until([&] { return logs.contains("listen: dropped mic echo \"ship it on Friday\""); }, 30s))
        << protocol.name;
    ASSERT_TRUE(pulse.play_file("room", me_wav)) << protocol.name;
    ASSERT_TRUE(wait_until(
        [&] {
          for (auto& e : f.named("listen:turn"))
            if (e.payload["speaker"] == "me" && e.payload["text"] == kMe) return true;
          return false;
        },
        30s))
        << protocol.name;
    ASSERT_TRUE(f.invoke("listen_stop")) << protocol.name;

    auto rows = *storage::session_transcripts(*f.s->db, reply["session_id"].get<int64_t>(), std::nullopt);
    ASSERT_EQ(rows.size(), 2u) << protocol.name;
    EXPECT_EQ(rows[0].speaker, "them") << protocol.name;
    EXPECT_EQ(rows[0].content, kThem) << protocol.name;
    EXPECT_EQ(rows[1].speaker, "me") << protocol.name;
    EXPECT_EQ(rows[1].content, kMe) << protocol.name;
    ASSERT_TRUE(rows[0].audio_start_ms && rows[1].audio_start_ms) << protocol.name;
    EXPECT_LT(*rows[0].audio_start_ms, *rows[1].audio_start_ms) << protocol.name;

    const std::string file = reply["audio_file"].get<std::string>();
    EXPECT_EQ(run("soxi", {"-r", file}), "16000\n") << protocol.name;
    EXPECT_EQ(run("soxi", {"-c", file}), "1\n") << protocol.name;
    EXPECT_EQ(run("soxi", {"-b", file}), "16\n") << protocol.name;
    auto seconds = run("soxi", {"-D", file});
    ASSERT_TRUE(seconds) << protocol.name;
    EXPECT_GT(std::stod(*seconds), 3.0) << protocol.name;
    auto stat = run("sox", {file, "-n", "stat"});
    ASSERT_TRUE(stat) << protocol.name;
    auto at = stat->find("Maximum amplitude:");
    ASSERT_NE(at, std::string::npos) << *stat;
    EXPECT_GT(std::stod(stat->substr(at + 18)), 0.1) << protocol.name << ": " << *stat;
  }
}

// How much of a rising tone (amplitude `from` to `to` over `seconds`) is
// missing at each end of these samples, in milliseconds, judged by the
// amplitude of its first and last loud cycles; nothing when no tone is there.
struct ToneCut {
  double start_ms = 0;
  double end_ms = 0;
};
std::optional<ToneCut> tone_cut(const std::vector<int16_t>& samples, double seconds, double from, double to) {
  std::optional<size_t> first;
  size_t last = 0;
  for (size_t i = 0; i < samples.size(); ++i) {
    if (std::abs(samples[i]) < 0.05 * 32767) continue;
    if (!first) first = i;
    last = i;
  }
  constexpr size_t kWindow = 80;  // 5 ms: two cycles of 440 Hz
  if (!first || last - *first < 2 * kWindow) return std::nullopt;
  auto peak = [&](size_t begin) {
    int m = 0;
    for (size_t i = begin; i < begin + kWindow; ++i) m = std::max(m, std::abs(static_cast<int>(samples[i])));
    return m / 32767.0;
  };
  auto at_ms = [&](double amplitude) { return (amplitude - from) / (to - from) * seconds * 1000.0; };
  return ToneCut{std::max(0.0, at_ms(peak(*first))),
                 std::max(0.0, seconds * 1000.0 - at_ms(peak(last + 1 - kWindow)))};
}

TEST(ListenAudio, SystemAudioArrivesWholeInShortPackets) {
  if (auto missing = testing::missing_program({"paplay"})) GTEST_SKIP() << *missing << " is not installed";
  PulseServer pulse;
  if (!pulse.error().empty()) GTEST_SKIP() << pulse.error();
  WsServer service([](WsSession& s) {
    if (!s.accept()) return;
    while (s.read()) {
    }
  });
  ListenFixture f;
  f.s->listen_backend = {};
  f.s->speech_endpoints.deepgram = service.base_url() + "/v1/listen";
  auto reply = f.start();
  ASSERT_EQ(reply["state"], "listening");
  constexpr double kSeconds = 1.5, kFrom = 0.2, kTo = 0.8;
  ASSERT_TRUE(pulse.play_sine("speakers", kSeconds, kFrom, kTo));
  ASSERT_TRUE(f.invoke("listen_stop"));

  // The system-audio connection is the one that heard the tone.
  ASSERT_TRUE(service.wait_for(
      [](const auto& c) { return c.size() == 2 && c[0].ended && c[1].ended; }, 10s));
  std::optional<ToneCut> at_service;
  for (const auto& conn : service.connections()) {
    std::vector<int16_t> samples;
    size_t longest = 0;
    for (const auto& frame : conn.frames) {
      if (frame.kind != WsFrame::Kind::Binary) continue;
      auto packet = pcm(frame.data);
      longest = std::max(longest, packet.size());
      samples.insert(samples.end(), packet.begin(), packet.end());
    }
    if (auto cut = tone_cut(samples, kSeconds, kFrom, kTo)) {
      at_service = cut;
      EXPECT_LE(longest, 640u) << "a packet longer than 40 ms";
    }
  }
  ASSERT_TRUE(at_service) << "the service never heard the tone";
  EXPECT_LE(at_service->start_ms, 50) << "the service missed the start";
  EXPECT_LE(at_service->end_ms, 50) << "the service missed the end";

  auto wav = base::read_file(reply["audio_file"].get<std::string>());
  ASSERT_TRUE(wav);
  auto recorded = tone_cut(pcm(std::string_view(*wav).substr(audio::recorder::kHeaderBytes)), kSeconds, kFrom, kTo);
  ASSERT_TRUE(recorded) << "the recording holds no tone";
  EXPECT_LE(recorded->start_ms, 50) << "the recording missed the start";
  EXPECT_LE(recorded->end_ms, 50) << "the recording missed the end";
}

}  // namespace
}  // namespace nelvo::listen
