#include "stt/deepgram.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "base/log.hpp"
#include "support/stt_collector.hpp"
#include "support/ws_server.hpp"

namespace nelvo::stt::deepgram {
namespace {

using testing::SttCollector;
using testing::WsFrame;
using testing::WsServer;
using testing::WsSession;
using namespace std::chrono_literals;

TEST(SttDeepgram, RequestUrl) {
  EXPECT_EQ(percent_encode("nova 2/x"), "nova%202%2Fx");
  EXPECT_EQ(percent_encode("nova-2.x_~"), "nova-2.x_~");
  EXPECT_EQ(request_url("wss://h/v1/listen", "nova-3"),
            "wss://h/v1/listen?model=nova-3&encoding=linear16&sample_rate=16000&channels=1&interim_results=true"
            "&punctuate=true&smart_format=true");
  EXPECT_TRUE(request_url("wss://h/v1/listen", "nova-2", "zh-CN").ends_with("&smart_format=true&language=zh-CN"));
  Timing t;
  EXPECT_EQ(t.keep_alive.count(), 10'000);
  EXPECT_EQ(t.max_connection.count(), 1'200'000);
  EXPECT_EQ(t.retry_base.count(), 100);
  EXPECT_EQ(std::string(kKeepAlive).size(), 20u);
}

TEST(SttDeepgram, Results) {
  const std::string alt = R"("channel":{"alternatives":[{"transcript":" hi there "},{"transcript":"no"}]})";
  struct Case {
    std::string json;
    std::optional<std::string> error;
    std::optional<std::string> text;
    std::optional<uint64_t> start_ms;
    bool is_final = false;
    std::optional<uint64_t> end_ms = std::nullopt;
  } cases[] = {
      {"{" + alt + R"(,"start":1.2345,"is_final":true})", std::nullopt, "hi there", 4234, true},
      {"{" + alt + R"(,"start":0})", std::nullopt, "hi there", 3000},
      {"{" + alt + R"(,"start":-0.0})", std::nullopt, "hi there", 3000},
      {"{" + alt + R"(,"start":-1})", std::nullopt, "hi there", std::nullopt},
      {"{" + alt + R"(,"start":null,"type":null,"error":null,"extra":{"x":[1,{}]}})", std::nullopt, "hi there",
       std::nullopt},
      {R"({"channel":{"alternatives":[{"transcript":"  "}]}})", std::nullopt, std::nullopt, std::nullopt},
      {R"({"channel":{"alternatives":[]}})", std::nullopt, std::nullopt, std::nullopt},
      {R"({"type":"Metadata"})", std::nullopt, std::nullopt, std::nullopt},
      {R"({"type":"ERROR"})", "Deepgram provider error", std::nullopt, std::nullopt},
      {R"({"type":"Error"})", "Deepgram provider error", std::nullopt, std::nullopt},
      {R"({"error":{"x":1}})", "Deepgram provider error", std::nullopt, std::nullopt},
      {R"({"is_final":null})", "malformed Deepgram response", std::nullopt, std::nullopt},
      {R"({"channel":{"alternatives":null}})", "malformed Deepgram response", std::nullopt, std::nullopt},
      {R"({"is_final":true} x)", "malformed Deepgram response", std::nullopt, std::nullopt},
      {R"({"is_final":true,"is_final":false})", "malformed Deepgram response", std::nullopt, std::nullopt},
      {R"(["Results",true,0.5,[[["arr"]]]])", std::nullopt, "arr", 3500, true},
      // The end is the start plus the duration; without a start there is none.
      {"{" + alt + R"(,"start":1.25,"duration":0.5,"is_final":true})", std::nullopt, "hi there", 4250, true, 4750},
      {"{" + alt + R"(,"duration":0.5})", std::nullopt, "hi there", std::nullopt, false, std::nullopt},
      {"{" + alt + R"(,"start":1,"duration":-1})", std::nullopt, "hi there", 4000, false, std::nullopt},
      {"{" + alt + R"(,"duration":"long"})", "malformed Deepgram response", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = read_result(c.json, 3000, 1);
    EXPECT_EQ(r ? std::nullopt : std::optional<std::string>(r.error()), c.error) << c.json;
    if (!r) continue;
    EXPECT_EQ(*r ? std::optional<std::string>((*r)->text) : std::nullopt, c.text) << c.json;
    if (*r) {
      EXPECT_EQ((*r)->start_ms, c.start_ms) << c.json;
      EXPECT_EQ((*r)->is_final, c.is_final) << c.json;
      EXPECT_EQ((*r)->end_ms, c.end_ms) << c.json;
      EXPECT_EQ((*r)->source, 1);
    }
  }
}

Timing fast() {
  Timing t;
  t.retry_base = 10ms;
  return t;
}

TEST(SttDeepgram, StreamsAudioAndKeepsAlive) {
  base::log::Capture logs;
  WsServer server([](WsSession& s) {
    if (!s.accept()) return;
    while (auto f = s.read()) {
      if (f->kind == WsFrame::Kind::Binary && f->data.size() == 6) {
        s.send_text(R"({"channel":{"alternatives":[{"transcript":"hello"}]},"start":0.5,"is_final":true})");
      }
    }
  });
  DeepgramProvider provider("dg-secret", "nova 2/x", server.base_url() + "/v1/listen", 0, fast());
  SttCollector got;
  ASSERT_TRUE(provider.start(got.on_segment(), got.on_error()));
  EXPECT_FALSE(provider.start(got.on_segment(), got.on_error()));
  ASSERT_TRUE(provider.push_audio({{}, 16000, 1}));  // an empty chunk gives an empty frame
  ASSERT_TRUE(provider.push_audio({{1, -2, 3}, 16000, 1}));
  ASSERT_TRUE(got.wait([&] { return !got.segments.empty(); }));
  provider.stop();
  EXPECT_EQ(got.segments[0].text, "hello");
  EXPECT_EQ(got.segments[0].start_ms, 500u);
  EXPECT_TRUE(got.errors.empty());
  auto conn = server.connections().at(0);
  EXPECT_EQ(conn.target,
            "/v1/listen?model=nova%202%2Fx&encoding=linear16&sample_rate=16000&channels=1&interim_results=true"
            "&punctuate=true&smart_format=true");
  EXPECT_EQ(conn.header("authorization"), "Token dg-secret");
  ASSERT_GE(conn.frames.size(), 3u);
  // The first keep-alive goes at once; the audio follows in order.
  std::vector<std::string> binaries;
  bool keep_alive = false;
  for (const auto& f : conn.frames) {
    if (f.kind == WsFrame::Kind::Text && f.data == kKeepAlive) keep_alive = true;
    if (f.kind == WsFrame::Kind::Binary) binaries.push_back(f.data);
  }
  EXPECT_TRUE(keep_alive);
  ASSERT_EQ(binaries.size(), 2u);
  EXPECT_EQ(binaries[0], "");
  EXPECT_EQ(binaries[1], std::string("\x01\x00\xFE\xFF\x03\x00", 6));
  for (const auto& r : logs.records()) EXPECT_EQ(r.message.find("dg-secret"), std::string::npos) << r.message;
}

TEST(SttDeepgram, HandshakeRefusals) {
  {
    WsServer server([](WsSession& s) { s.refuse(401, "no"); });
    DeepgramProvider provider("k", "m", server.base_url(), 0, fast());
    SttCollector got;
    ASSERT_TRUE(provider.start(got.on_segment(), got.on_error()));
    ASSERT_TRUE(got.wait([&] { return !got.errors.empty(); }));
    provider.stop();
    EXPECT_EQ(got.errors, (std::vector<std::string>{"Deepgram authentication or protocol error (HTTP 401)"}));
    EXPECT_EQ(server.connections().size(), 1u);
  }
  {
    WsServer server([](WsSession& s) { s.refuse(503, "busy"); });
    DeepgramProvider provider("k", "m", server.base_url(), 0, fast());
    SttCollector got;
    ASSERT_TRUE(provider.start(got.on_segment(), got.on_error()));
    ASSERT_TRUE(got.wait([&] { return !got.errors.empty(); }));
    provider.stop();
    EXPECT_EQ(got.errors, (std::vector<std::string>{"Deepgram connection failed after reconnect retries"}));
    EXPECT_EQ(server.connections().size(), 4u);
    EXPECT_FALSE(provider.push_audio({}));
  }
  {
    WsServer server([](WsSession& s) { s.accept(); });
    DeepgramProvider provider("line\nfeed", "m", server.base_url(), 0, fast());
    SttCollector got;
    ASSERT_TRUE(provider.start(got.on_segment(), got.on_error()));
    ASSERT_TRUE(got.wait([&] { return !got.errors.empty(); }));
    provider.stop();
    EXPECT_EQ(got.errors, (std::vector<std::string>{"Deepgram authentication configuration is invalid"}));
    EXPECT_TRUE(server.connections().empty());
  }
}

TEST(SttDeepgram, RotatesConnectionsAndKeepsTheTimeBase) {
  std::atomic<int> opened{0};
  WsServer server([&](WsSession& s) {
    if (!s.accept()) return;
    int n = ++opened;
    while (auto f = s.read()) {
      if (n == 2 && f->kind == WsFrame::Kind::Binary) {
        s.send_text(R"({"channel":{"alternatives":[{"transcript":"later"}]},"start":0.25})");
      }
    }
  });
  Timing t = fast();
  t.max_connection = 300ms;
  t.keep_alive = 50ms;  // the age is looked at after each event
  DeepgramProvider provider("k", "m", server.base_url(), 0, t);
  SttCollector got;
  ASSERT_TRUE(provider.start(got.on_segment(), got.on_error()));
  ASSERT_TRUE(provider.push_audio({std::vector<int16_t>(48'000), 16000, 1}));
  ASSERT_TRUE(server.wait_for([](const auto& c) { return c.size() >= 2 && !c[1].frames.empty(); }, 5s));
  ASSERT_TRUE(provider.push_audio({std::vector<int16_t>(10), 16000, 1}));
  ASSERT_TRUE(got.wait([&] { return !got.segments.empty(); }));
  provider.stop();
  EXPECT_EQ(got.segments[0].start_ms, 3250u);  // 48,000 samples already sent: offset 3000
  auto first = server.connections().at(0);
  bool closed_without_status = false;
  for (const auto& f : first.frames)
    if (f.kind == WsFrame::Kind::Close && f.close_code == -1) closed_without_status = true;
  EXPECT_TRUE(closed_without_status);
  EXPECT_TRUE(got.errors.empty());
}

// Chunks queued while a connection rotates all go out on the next ones, and
// each one's results count from the samples sent before it. A stall under
// load may rotate once more, so later connections are counted, not assumed.
TEST(SttDeepgram, ARotationLosesNoQueuedAudio) {
  std::atomic<int> opened{0};
  WsServer server([&](WsSession& s) {
    if (!s.accept()) return;
    const int n = ++opened;
    // Each later connection answers every chunk with its own number.
    const std::string answer =
        R"({"channel":{"alternatives":[{"transcript":")" + std::to_string(n) + R"("}]},"start":0.25})";
    while (auto f = s.read()) {
      if (n >= 2 && f->kind == WsFrame::Kind::Binary) s.send_text(answer);
    }
  });
  Timing t = fast();
  t.max_connection = 100ms;
  t.keep_alive = 60s;  // only audio wakes the worker once the first keep-alive is out
  DeepgramProvider provider("k", "m", server.base_url(), 0, t);
  SttCollector got;
  ASSERT_TRUE(provider.start(got.on_segment(), got.on_error()));
  ASSERT_TRUE(server.wait_for([](const auto& c) { return !c.empty() && !c[0].frames.empty(); }, 5s));
  // The connection opened before its keep-alive arrived: from here its age limit passes idle.
  std::this_thread::sleep_until(std::chrono::steady_clock::now() + t.max_connection);
  constexpr int kChunks = 8;
  constexpr size_t kSamples = 1600;
  for (int i = 1; i <= kChunks; ++i) ASSERT_TRUE(provider.push_audio({std::vector<int16_t>(kSamples, i), 16000, 1}));

  auto samples_of = [](const testing::WsConnectionLog& conn) {
    std::vector<int16_t> out;
    for (const auto& f : conn.frames) {
      if (f.kind != WsFrame::Kind::Binary) continue;
      for (size_t i = 0; i + 1 < f.data.size(); i += 2)
        out.push_back(static_cast<int16_t>(static_cast<uint8_t>(f.data[i]) | (static_cast<uint8_t>(f.data[i + 1]) << 8)));
    }
    return out;
  };
  const bool all_heard = server.wait_for(
      [&](const auto& c) {
        size_t n = 0;
        for (const auto& conn : c) n += samples_of(conn).size();
        return c.size() >= 2 && n == kChunks * kSamples;
      },
      5s);
  ASSERT_TRUE(got.wait([&] { return !got.segments.empty(); }));
  provider.stop();
  auto conns = server.connections();
  ASSERT_GE(conns.size(), 2u);
  std::vector<size_t> before{0};  // samples sent before each connection
  std::vector<int16_t> heard;
  for (const auto& conn : conns) {
    auto samples = samples_of(conn);
    heard.insert(heard.end(), samples.begin(), samples.end());
    before.push_back(heard.size());
  }
  EXPECT_TRUE(all_heard) << heard.size() << " of " << kChunks * kSamples << " samples";
  EXPECT_LT(before[1], heard.size()) << "no audio was left for the next connection";
  std::vector<int16_t> pushed;
  for (int i = 1; i <= kChunks; ++i) pushed.insert(pushed.end(), kSamples, static_cast<int16_t>(i));
  EXPECT_EQ(heard, pushed);
  for (const auto& seg : got.segments) {
    const size_t n = std::stoul(seg.text);
    ASSERT_TRUE(n >= 2 && n <= conns.size()) << seg.text;
    EXPECT_EQ(seg.start_ms, 250 + before[n - 1] * 1000 / 16000) << "connection " << n;
  }
  EXPECT_TRUE(got.errors.empty());
}

TEST(SttDeepgram, StopCancelsAPendingHandshake) {
  WsServer server([](WsSession& s) { s.hang(); });
  DeepgramProvider provider("k", "m", server.base_url(), 0, fast());
  SttCollector got;
  ASSERT_TRUE(provider.start(got.on_segment(), got.on_error()));
  ASSERT_TRUE(server.wait_for([](const auto& c) { return !c.empty() && !c[0].target.empty(); }, 5s));
  auto before = std::chrono::steady_clock::now();
  provider.stop();  // the handshake never completes: stop must not wait for it
  EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
  EXPECT_TRUE(got.errors.empty());
}

}  // namespace
}  // namespace nelvo::stt::deepgram
