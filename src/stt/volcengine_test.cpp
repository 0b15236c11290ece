#include "stt/volcengine.hpp"

#include <gtest/gtest.h>

#include "base/compress.hpp"

namespace nelvo::stt::volcengine {
namespace {

std::string be32(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}
std::string frame(std::string head, const std::string& payload, std::optional<uint32_t> size = std::nullopt) {
  return head + be32(size.value_or(static_cast<uint32_t>(payload.size()))) + payload;
}
std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int x : b) s += static_cast<char>(x);
  return s;
}

TEST(SttVolcengine, ClientFrames) {
  std::vector<int16_t> samples(3200);
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<int16_t>(i - 1600);
  auto audio = audio_frame(samples, false);
  ASSERT_TRUE(audio);
  EXPECT_EQ(audio->substr(0, 4), bytes({0x11, 0x20, 0x01, 0x00}));
  uint32_t len = (uint8_t((*audio)[4]) << 24) | (uint8_t((*audio)[5]) << 16) | (uint8_t((*audio)[6]) << 8) |
                 uint8_t((*audio)[7]);
  EXPECT_EQ(len, audio->size() - 8);
  EXPECT_EQ(audio->substr(8, 10), bytes({0x1F, 0x8B, 0x08, 0, 0, 0, 0, 0, 0x04, 0xFF}));
  auto pcm = base::compress::gunzip(audio->substr(8));
  ASSERT_TRUE(pcm);
  ASSERT_EQ(pcm->size(), 6400u);
  EXPECT_EQ(static_cast<uint8_t>((*pcm)[0]), 0xC0);  // -1600 little-endian
  EXPECT_EQ(static_cast<uint8_t>((*pcm)[1]), 0xF9);

  auto last = audio_frame({}, true);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->substr(0, 4), bytes({0x11, 0x22, 0x01, 0x00}));
  EXPECT_NE(last->substr(4, 4), be32(0));
  EXPECT_EQ(*base::compress::gunzip(last->substr(8)), "");

  auto full = full_client_request();
  ASSERT_TRUE(full);
  EXPECT_EQ(full->substr(0, 4), bytes({0x11, 0x10, 0x11, 0x00}));
  EXPECT_EQ(*base::compress::gunzip(full->substr(8)),
            R"({"audio":{"bits":16,"channel":1,"codec":"raw","format":"pcm","rate":16000},)"
            R"("request":{"enable_itn":true,"enable_nonstream":true,"enable_punc":true,"model_name":"bigmodel",)"
            R"("show_utterances":true},"user":{"uid":"orlendo"}})");
}

TEST(SttVolcengine, ServerFrameDecoding) {
  const std::string json = R"({"code":0})";
  auto gz = *gzip_fast(json);
  struct Case {
    std::string name;
    std::string message;
    bool ok;
  } cases[] = {
      {"short", std::string(7, '\x11'), false},
      {"version 2", frame(bytes({0x21, 0x90, 0x10, 0}), json), false},
      {"header size 0", frame(bytes({0x10, 0x90, 0x10, 0}), json), false},
      {"flags 0x4", frame(bytes({0x11, 0x94, 0x10, 0}), json), false},
      {"type 0xB", frame(bytes({0x11, 0xB0, 0x10, 0}), json), false},
      {"size one more", frame(bytes({0x11, 0x90, 0x10, 0}), json, json.size() + 1), false},
      {"size one less", frame(bytes({0x11, 0x90, 0x10, 0}), json, json.size() - 1), false},
      {"size over the limit", frame(bytes({0x11, 0x90, 0x10, 0}), json, 1'048'577), false},
      {"not JSON", frame(bytes({0x11, 0x90, 0x00, 0}), json), false},
      {"compression 2", frame(bytes({0x11, 0x90, 0x12, 0}), json), false},
      {"corrupt gzip", frame(bytes({0x11, 0x90, 0x11, 0}), json), false},
      {"plain", frame(bytes({0x11, 0x90, 0x10, 0}), json), true},
      {"gzip", frame(bytes({0x11, 0x90, 0x11, 0}), gz), true},
      {"longer header", frame(bytes({0x12, 0x90, 0x10, 0, 9, 9, 9, 9}), json), true},
  };
  for (const auto& c : cases) {
    auto f = decode_server_frame(c.message);
    EXPECT_EQ(f.has_value(), c.ok) << c.name;
    if (!f) {
      EXPECT_EQ(f.error(), "Volcengine speech returned a malformed response") << c.name;
    } else {
      EXPECT_EQ(f->payload, json) << c.name;
    }
  }
  auto seq = decode_server_frame(frame(bytes({0x11, 0x93, 0x10, 0}) + be32(7), json));
  ASSERT_TRUE(seq);
  EXPECT_TRUE(seq->last);
  auto noseq = decode_server_frame(frame(bytes({0x11, 0x92, 0x10, 0}), json));
  ASSERT_TRUE(noseq);
  EXPECT_TRUE(noseq->last);
  auto error = decode_server_frame(frame(bytes({0x11, 0xF0, 0x10, 0}) + be32(45000001), "whatever"));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind, ServerFrame::Kind::Error);
  EXPECT_EQ(error->error_code, 45000001u);
  // A payload that inflates past the bound is malformed.
  auto bomb = *gzip_fast(std::string(1'048'577, 'a'));
  EXPECT_FALSE(decode_server_frame(frame(bytes({0x11, 0x90, 0x11, 0}), bomb)));
  EXPECT_TRUE(decode_server_frame(frame(bytes({0x11, 0x90, 0x11, 0}), *gzip_fast(std::string(1'048'576, 'a')))));
}

TEST(SttVolcengine, ResponseEnvelopes) {
  struct Case {
    const char* json;
    std::optional<std::string> error;  // parse or code error
    size_t results;
  } cases[] = {
      {R"({"code":20000003,"result":null})", std::nullopt, 0},
      {R"({"code":45000000})", "Volcengine speech recognition failed (code 45000000)", 0},
      {R"({"result":{"text":"hi"}})", std::nullopt, 1},
      {R"({"result":[{"text":"a"},{"text":"b"}]})", std::nullopt, 2},
      {R"({"result":"text"})", "Volcengine speech returned invalid recognition data", 0},
      {R"({"result":{"utterances":[{"text":"a","start_time":-1,"end_time":2}]}})",
       "Volcengine speech returned invalid recognition data", 0},
      {R"({"result":{"utterances":[{"text":"a","start_time":1}]}})",
       "Volcengine speech returned invalid recognition data", 0},
      {R"({"code":9223372036854775808})", "Volcengine speech returned invalid recognition data", 0},
      {R"({"code":1,"code":0})", "Volcengine speech returned invalid recognition data", 0},
      {R"({"code":0} trailing)", "Volcengine speech returned invalid recognition data", 0},
      {R"([1000,{"text":"x","utterances":[["u",1,2]]}])", std::nullopt, 1},
  };
  for (const auto& c : cases) {
    auto env = parse_response_envelope(c.json);
    std::optional<std::string> error;
    if (!env) error = env.error();
    else if (auto ok = check_response_code(*env); !ok) error = ok.error();
    EXPECT_EQ(error, c.error) << c.json;
    if (env && !error) {
      EXPECT_EQ(env->result ? env->result->size() : 0, c.results) << c.json;
    }
  }
  auto env = parse_response_envelope(R"({"result":{"utterances":[{"text":"a","start_time":1,"end_time":2}]}})");
  ASSERT_TRUE(env);
  EXPECT_FALSE(env->result->at(0).utterances.at(0).definite);
}

TEST(SttVolcengine, RejectionMessages) {
  const std::string cooldown = R"({"code":"UPSTREAM_COOLDOWN"})";
  EXPECT_EQ(rejection_message(403, cooldown, true), "语音连接正在冷却，请稍后重新开启听音。");
  EXPECT_EQ(rejection_message(403, cooldown, false), "Volcengine speech connection rejected (HTTP 403)");
  EXPECT_EQ(rejection_message(503, R"({"code":"UPSTREAM_FAILED"})", true),
            "语音识别连接失败，请联系管理员检查语音接口、模型和密钥。");
  EXPECT_EQ(rejection_message(503, R"({"code":"SPEECH_UNAVAILABLE"})", true),
            "服务端语音识别尚未配置或启用，请联系管理员检查语音服务。");
  std::string padded = R"({"code":"UPSTREAM_COOLDOWN","pad":")" + std::string(4100, 'x') + "\"}";
  EXPECT_EQ(rejection_message(403, padded, true), "Volcengine speech connection rejected (HTTP 403)");
  EXPECT_EQ(rejection_message(401, std::nullopt, true), "Volcengine speech connection rejected (HTTP 401)");
  EXPECT_EQ(rejection_message(401, R"({"code":7})", true), "Volcengine speech connection rejected (HTTP 401)");
}

// The server's side: what the session writes decodes back; anything else is refused.
TEST(SttVolcengine, ClientFrameDecoding) {
  std::vector<int16_t> samples = {0, -1, 32767, -32768};
  auto audio = decode_client_frame(*audio_frame(samples, false));
  ASSERT_TRUE(audio) << audio.error();
  EXPECT_EQ(audio->kind, ClientFrame::Kind::Audio);
  EXPECT_FALSE(audio->last);
  EXPECT_EQ(pcm_samples(audio->payload), samples);
  auto last = decode_client_frame(*audio_frame({}, true));
  ASSERT_TRUE(last);
  EXPECT_TRUE(last->last);
  EXPECT_TRUE(last->payload.empty());
  auto full = decode_client_frame(*full_client_request());
  ASSERT_TRUE(full);
  EXPECT_EQ(full->kind, ClientFrame::Kind::FullRequest);
  EXPECT_TRUE(check_client_request(full->payload));
  EXPECT_TRUE(decode_client_frame(*audio_frame(std::vector<int16_t>(kMaxFrameSamples), false)));

  const std::string pcm = "\x01\x02";
  const std::string gz = *gzip_fast(pcm);
  struct Case {
    const char* name;
    std::string message;
  } bad[] = {
      {"short", bytes({0x11, 0x20, 0x01, 0x00, 0, 0, 0})},
      {"version 2", frame(bytes({0x21, 0x20, 0x01, 0x00}), gz)},
      {"header size 0", frame(bytes({0x10, 0x20, 0x01, 0x00}), gz)},
      {"sequence number", frame(bytes({0x11, 0x21, 0x01, 0x00}), gz)},
      {"server type", frame(bytes({0x11, 0x90, 0x11, 0x00}), gz)},
      {"request not JSON", frame(bytes({0x11, 0x10, 0x01, 0x00}), *gzip_fast("{}"))},
      {"compression 2", frame(bytes({0x11, 0x20, 0x02, 0x00}), gz)},
      {"size one more", frame(bytes({0x11, 0x20, 0x01, 0x00}), gz, static_cast<uint32_t>(gz.size() + 1))},
      {"size one less", frame(bytes({0x11, 0x20, 0x01, 0x00}), gz, static_cast<uint32_t>(gz.size() - 1))},
      {"not gzip", frame(bytes({0x11, 0x20, 0x01, 0x00}), "plain")},
      {"odd bytes", frame(bytes({0x11, 0x20, 0x00, 0x00}), "abc")},
      {"3,201 samples", *audio_frame(std::vector<int16_t>(kMaxFrameSamples + 1), false)},
      {"over 1 MiB", frame(bytes({0x11, 0x20, 0x00, 0x00}), std::string(1'048'578, '\0'))},
  };
  for (const auto& c : bad) EXPECT_FALSE(decode_client_frame(c.message)) << c.name;

  for (const char* format : {R"({"audio":{"rate":8000,"bits":16,"channel":1}})",
                             R"({"audio":{"rate":16000,"bits":16,"channel":2}})", R"({"audio":{"rate":16000}})",
                             R"({"request":{}})", "[]", "not json"}) {
    EXPECT_FALSE(check_client_request(format)) << format;
  }
}

// Frames the service writes are read by the program's own decoder.
TEST(SttVolcengine, ServerFramesTheSessionReads) {
  auto last = decode_server_frame(*response_frame(R"({"result":{"text":"hi"}})", true));
  ASSERT_TRUE(last);
  EXPECT_TRUE(last->last);
  EXPECT_EQ(last->payload, R"({"result":{"text":"hi"}})");
  EXPECT_FALSE(decode_server_frame(*response_frame("{}", false))->last);
  auto error = decode_server_frame(error_frame(45000001, "bad frame"));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind, ServerFrame::Kind::Error);
  EXPECT_EQ(error->error_code, 45000001u);
}

TEST(SttVolcengine, ProductionPeriods) {
  Timing t;
  EXPECT_EQ(t.tick.count(), 200);
  EXPECT_EQ(t.connect.count(), 10'000);
  EXPECT_EQ(t.send.count(), 3'000);
  EXPECT_EQ(t.final_wait.count(), 2'000);
  EXPECT_EQ(t.stop_wait.count(), 2'000);
}

}  // namespace
}  // namespace nelvo::stt::volcengine
