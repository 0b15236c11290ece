#include <gtest/gtest.h>

#include <fmt/format.h>

#include <thread>

#include "base/compress.hpp"
#include "base/log.hpp"
#include "platform/session.hpp"
#include "stt/volcengine.hpp"
#include "support/stt_collector.hpp"
#include "support/ws_server.hpp"

namespace nelvo::stt::volcengine {
namespace {

using testing::SttCollector;
using testing::WsFrame;
using testing::WsServer;
using testing::WsSession;
using namespace std::chrono_literals;

std::string be32(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}
// A full server response, gzip-compressed.
std::string response(const std::string& json, bool last = false) {
  auto gz = *gzip_fast(json);
  return std::string{0x11, static_cast<char>(last ? 0x92 : 0x90), 0x11, 0x00} + be32(static_cast<uint32_t>(gz.size())) + gz;
}
struct ClientFrame {
  uint8_t type_flags;
  std::string payload;  // gunzipped
};
ClientFrame client_frame(const WsFrame& f) {
  return {static_cast<uint8_t>(f.data.at(1)), *base::compress::gunzip(f.data.substr(8))};
}

Timing fast() {
  Timing t;
  t.tick = 20ms;
  t.connect = 500ms;
  t.final_wait = 300ms;
  t.stop_wait = 300ms;
  return t;
}

// Runs one worker over a queue the test controls.
struct WorkerRun {
  SttCollector got;
  std::unique_ptr<AudioSender> sender;
  base::CancellationToken stop;
  std::shared_ptr<std::atomic<bool>> running = std::make_shared<std::atomic<bool>>(true);
  std::thread thread;

  WorkerRun(const std::string& url, Timing timing = fast(), std::string key = "secret-key") {
    auto [tx, rx] = audio_queue();
    sender = std::move(tx);
    WorkerContext ctx{url,     std::move(key), kDurationResource, std::move(rx), running, got.on_segment(),
                      got.on_error(), stop,    1,                 timing,        std::nullopt,
                      !platform::current_session().base_url.empty()};
    thread = std::thread([ctx = std::move(ctx)]() mutable { run_worker(std::move(ctx)); });
  }
  ~WorkerRun() {
    stop.cancel();
    sender.reset();
    if (thread.joinable()) thread.join();
  }
  void push(size_t n, uint32_t rate = 16000, uint16_t channels = 1) {
    sender->send({std::vector<int16_t>(n, 7), rate, channels});
  }
  void finish() {
    if (thread.joinable()) thread.join();
  }
};

TEST(SttVolcengineSession, DirectHandshakePacingAndSortedUtterances) {
  platform::replace_session({});
  std::vector<ClientFrame> frames;
  WsServer server([&](WsSession& s) {
    if (!s.accept()) return;
    while (auto f = s.read()) {
      frames.push_back(client_frame(*f));
      if (frames.back().type_flags == 0x22) {
        s.send_binary(response(
            R"({"code":20000000,"result":{"text":"x","utterances":[)"
            R"({"text":"second","start_time":1200,"end_time":1900,"definite":true},)"
            R"({"text":" first ","start_time":0,"end_time":800,"definite":true}]}})",
            true));
      }
    }
  });
  WorkerRun run(server.base_url() + "/api/v3/sauc/bigmodel_async");
  run.push(5000);
  run.sender.reset();  // no more audio: the rest goes out, the last frame is flagged
  run.finish();
  EXPECT_TRUE(run.got.errors.empty()) << run.got.errors.front();
  EXPECT_EQ(run.got.texts(), (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(run.got.segments.at(0).start_ms, 0u);
  EXPECT_EQ(run.got.segments.at(0).end_ms, 800u);
  EXPECT_EQ(run.got.segments.at(1).end_ms, 1900u);
  EXPECT_EQ(run.got.segments.at(0).source, 1);
  EXPECT_FALSE(run.got.segments.at(0).speaker.has_value());
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0].type_flags, 0x10);
  EXPECT_EQ(frames[1].type_flags, 0x20);
  EXPECT_EQ(frames[1].payload.size(), 6400u);
  EXPECT_EQ(frames[2].type_flags, 0x22);
  EXPECT_EQ(frames[2].payload.size(), 3600u);
  auto conn = server.connections().at(0);
  EXPECT_EQ(conn.target, "/api/v3/sauc/bigmodel_async");
  EXPECT_EQ(conn.header("x-api-key"), "secret-key");
  EXPECT_EQ(conn.header("x-api-resource-id"), kDurationResource);
  EXPECT_EQ(conn.header("x-api-sequence"), "-1");
  EXPECT_EQ(conn.header("x-api-request-id").value_or("").size(), 36u);
  EXPECT_FALSE(conn.header("authorization"));
  EXPECT_FALSE(conn.header("sec-websocket-protocol"));
  EXPECT_FALSE(run.running->load());
}

TEST(SttVolcengineSession, HostedHandshakeCarriesTheBearerOnly) {
  platform::Session hosted;
  hosted.base_url = "http://127.0.0.1:1";
  platform::replace_session(hosted);
  WsServer server([](WsSession& s) { s.refuse(403, R"({"code":"UPSTREAM_COOLDOWN"})"); });
  base::log::Capture logs;
  WorkerRun run(server.base_url() + "/v1/speech/stream", fast(), "tok-hosted-secret");
  run.finish();
  for (const auto& r : logs.records()) EXPECT_EQ(r.message.find("tok-hosted-secret"), std::string::npos);
  platform::replace_session({});
  ASSERT_EQ(run.got.errors.size(), 1u);
  EXPECT_EQ(run.got.errors[0], "语音连接正在冷却，请稍后重新开启听音。");
  auto conn = server.connections().at(0);
  EXPECT_EQ(conn.header("authorization"), "Bearer tok-hosted-secret");
  EXPECT_FALSE(conn.header("x-api-key"));
  EXPECT_EQ(conn.header("x-api-sequence"), "-1");
}

TEST(SttVolcengineSession, InterimDedupAndDefiniteSkip) {
  platform::replace_session({});
  WsServer server([](WsSession& s) {
    if (!s.accept() || !s.read()) return;
    auto utt = [](const char* text, int a, int b, bool definite) {
      return fmt::format(R"({{"text":"{}","start_time":{},"end_time":{},"definite":{}}})", text, a, b, definite);
    };
    s.send_binary(response(R"({"result":{"utterances":[)" + utt("hel", 0, 500, false) + "]}}"));
    s.send_binary(response(R"({"result":{"utterances":[)" + utt("hel", 0, 500, false) + "]}}"));
    s.send_binary(response(R"({"result":{"utterances":[)" + utt("hello", 0, 800, true) + "]}}"));
    s.send_binary(response(R"({"result":[{"utterances":[)" + utt("hello", 0, 800, true) + "," +
                           utt("again", 900, 1200, false) + "]},{\"text\":\"ignored\"}]}"));
    s.send_binary(response(R"({"result":{"text":"   "}})", true));
    while (s.read()) {
    }
  });
  WorkerRun run(server.base_url());
  ASSERT_TRUE(run.got.wait([&] { return !run.got.errors.empty(); }));
  EXPECT_EQ(run.got.texts(), (std::vector<std::string>{"hel", "hello", "again"}));
  EXPECT_EQ(run.got.errors[0], "Volcengine speech session ended; restart listening to continue");
}

TEST(SttVolcengineSession, FailureTexts) {
  platform::replace_session({});
  struct Case {
    std::string name;
    std::function<void(WsSession&)> server;
    std::function<void(WorkerRun&)> client;
    std::string error;
    Timing timing = fast();
  };
  auto accept_then = [](std::function<void(WsSession&)> then) {
    return [then](WsSession& s) {
      if (!s.accept() || !s.read()) return;
      then(s);
      while (s.read()) {
      }
    };
  };
  Timing slow_ticks = fast();
  slow_ticks.tick = 60s;
  Case cases[] = {
      {"text message", accept_then([](WsSession& s) { s.send_text("{}"); }), {},
       "Volcengine speech returned an unsupported message"},
      {"48 kHz chunk", accept_then([](WsSession&) {}), [](WorkerRun& r) { r.push(10, 48000); },
       "Volcengine speech requires 16 kHz mono PCM audio"},
      {"stereo chunk", accept_then([](WsSession&) {}), [](WorkerRun& r) { r.push(10, 16000, 2); },
       "Volcengine speech requires 16 kHz mono PCM audio"},
      {"backlog", accept_then([](WsSession&) {}),
       [](WorkerRun& r) {
         r.push(160'000);
         r.push(1);
       },
       "Volcengine speech audio backlog exceeded its limit", slow_ticks},
      {"no final result", accept_then([](WsSession&) {}), [](WorkerRun& r) { r.sender.reset(); },
       "Volcengine speech final result timed out"},
      {"error frame", accept_then([](WsSession& s) {
         s.send_binary(std::string{0x11, static_cast<char>(0xF0), 0x10, 0} + be32(45000001) + be32(2) + "no");
       }),
       {}, "Volcengine speech recognition failed (code 45000001)"},
      {"bad timing", accept_then([](WsSession& s) {
         s.send_binary(response(R"({"result":{"utterances":[{"text":"a","start_time":900,"end_time":800}]}})"));
       }),
       {}, "Volcengine speech returned invalid sentence timing"},
      {"bad code", accept_then([](WsSession& s) { s.send_binary(response(R"({"code":45000000})")); }), {},
       "Volcengine speech recognition failed (code 45000000)"},
      {"malformed", accept_then([](WsSession& s) { s.send_binary("\x11\x90"); }), {},
       "Volcengine speech returned a malformed response"},
      {"closed", [](WsSession& s) { s.accept() && s.read(); }, {},
       "Volcengine speech connection closed before completion"},
      {"refused", [](WsSession& s) { s.refuse(403, R"({"code":"UPSTREAM_COOLDOWN"})"); }, {},
       "Volcengine speech connection rejected (HTTP 403)"},
      {"no handshake", [](WsSession& s) { s.hang(); }, {}, "Volcengine speech connection timed out"},
  };
  for (auto& c : cases) {
    WsServer server(c.server);
    WorkerRun run(server.base_url(), c.timing);
    if (c.client) {
      ASSERT_TRUE(server.wait_for([](const auto& conns) { return !conns.empty() && !conns[0].frames.empty(); }, 5s))
          << c.name;
      c.client(run);
    }
    ASSERT_TRUE(run.got.wait([&] { return !run.got.errors.empty(); })) << c.name;
    EXPECT_EQ(run.got.errors.at(0), c.error) << c.name;
    server.release();
    run.finish();
    EXPECT_EQ(run.got.errors.size(), 1u) << c.name;
  }
}

TEST(SttVolcengineSession, PingIsAnsweredAndConfigurationChecked) {
  platform::replace_session({});
  WsServer server([](WsSession& s) {
    if (!s.accept() || !s.read()) return;
    s.send_ping("beat");
    while (s.read()) {
    }
  });
  {
    WorkerRun run(server.base_url());
    ASSERT_TRUE(server.wait_for(
        [](const auto& c) {
          if (c.empty()) return false;
          for (const auto& f : c.at(0).frames)
            if (f.kind == WsFrame::Kind::Pong && f.data == "beat") return true;
          return false;
        },
        5s));
  }
  WorkerRun lf(server.base_url(), fast(), "a\nb");
  lf.finish();
  EXPECT_EQ(lf.got.errors.at(0), "Volcengine speech configuration is invalid");
  EXPECT_EQ(server.connections().size(), 1u);  // nothing was sent for the bad key
}

TEST(SttVolcengineSession, StopDuringHandshakeEndsQuietly) {
  platform::replace_session({});
  WsServer server([](WsSession& s) { s.hang(); });
  VolcengineProvider provider("k", "", server.base_url(), false, 0, fast());
  SttCollector got;
  ASSERT_TRUE(provider.start(got.on_segment(), got.on_error()));
  ASSERT_TRUE(server.wait_for([](const auto& c) { return !c.empty() && !c[0].target.empty(); }, 5s));
  EXPECT_TRUE(provider.push_audio({std::vector<int16_t>(10), 16000, 1}));
  provider.stop();
  EXPECT_FALSE(provider.push_audio({std::vector<int16_t>(10), 16000, 1}));
  EXPECT_TRUE(got.errors.empty());
}

TEST(SttVolcengineSession, LateWorkerCannotRefuseTheNextRunsAudio) {
  platform::replace_session({});
  std::mutex gate_m;
  std::condition_variable gate_cv;
  bool open_gate = false;
  WsServer server([](WsSession& s) {
    if (!s.accept() || !s.read()) return;
    s.send_binary(response(R"({"result":{"text":"slow"}})"));
    while (s.read()) {
    }
  });
  VolcengineProvider provider("k", "", server.base_url(), false, 0, fast());
  std::atomic<int> segments{0};
  // The first run's segment callback holds its worker past stop's wait.
  ASSERT_TRUE(provider.start(
      [&](TranscriptSegment) {
        ++segments;
        std::unique_lock lock(gate_m);
        gate_cv.wait(lock, [&] { return open_gate; });
      },
      [](std::string) {}));
  while (segments.load() == 0) std::this_thread::yield();
  provider.stop();  // gives up waiting after stop_wait and lets the worker finish alone
  ASSERT_TRUE(provider.start([](TranscriptSegment) {}, [](std::string) {}));
  {
    std::lock_guard lock(gate_m);
    open_gate = true;
  }
  gate_cv.notify_all();
  // The old worker ends now and clears its own flag, not the new run's.
  ASSERT_TRUE(server.wait_for([](const auto& c) { return c.size() >= 2 && c[0].ended; }, 5s));
  // The old worker clears its flag right after its connection goes; the new run keeps taking audio.
  for (int i = 0; i < 20; ++i) {
    EXPECT_TRUE(provider.push_audio({std::vector<int16_t>(10), 16000, 1}));
    base::sleep_for(10ms);
  }
  provider.stop();
}

}  // namespace
}  // namespace nelvo::stt::volcengine
