// The service sends every user's screenshots, questions and keys to its
// upstreams: a loopback upstream that another ordinary user holds (a port
// taken before the operator's Ollama started, say) gets none of them.
#include <gtest/gtest.h>
#include <unistd.h>

#include "account/speech/upstream.hpp"
#include "account/upstream.hpp"
#include "support/foreign_listener.hpp"
#include "support/http_server.hpp"

namespace nelvo::account {
namespace {
constexpr uid_t kOrdinary = 54322;

UpstreamSettings upstream(const std::string& kind, const std::string& base_url, std::vector<std::string> models = {}) {
  UpstreamSettings u;
  u.kind = kind;
  u.base_url = base_url;
  u.models = std::move(models);
  u.key = "sk-operator";
  return u;
}

std::string ask(const UpstreamSettings& u) {
  auto provider = upstream_provider(u, "model-a");
  if (!provider) return provider.error();
  auto answer = (*provider)->stream_chat({llm::ChatMessage::text(llm::ChatRole::User, "a private question")}, {},
                                         [](std::string_view) {}, base::never_cancelled());
  return answer ? std::string("answered") : llm::error_text(answer.error());
}

TEST(AccountUpstreamOwner, AnotherUsersLoopbackUpstreamGetsNothing) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a server as another user";
  struct Case {
    const char* kind;
    const char* path;  // below the listener's address
  };
  const Case cases[] = {{"ollama", ""}, {"compatible", "/v1"}, {"openai", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    // It answers, so a client that sent it something ends at once.
    testing::ForeignListener listener(kOrdinary, {"--answer"});
    auto u = upstream(c.kind, "http://" + listener.address() + c.path);
    OllamaCapabilities known;
    auto listed = list_upstream(u, {}, known, base::never_cancelled());
    std::string asked = ask(u);
    EXPECT_NE(asked.find("uid " + std::to_string(kOrdinary)), std::string::npos) << asked;
    int connection = 1;
    if (std::string(c.kind) != "openai") {
      // Listed from the upstream itself: refused the same way.
      EXPECT_FALSE(listed);
      EXPECT_EQ(listener.received(connection++), 0);
    }
    EXPECT_EQ(listener.received(connection), 0) << "nothing was sent";
  }
}

// Every user's meeting audio goes to the speech upstream: streams and recordings.
TEST(AccountUpstreamOwner, AnotherUsersLoopbackSpeechUpstreamGetsNothing) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a server as another user";
  const std::vector<int16_t> second_of_audio(16000, 1000);
  {
    testing::ForeignListener listener(kOrdinary, {"--answer"});
    SpeechSettings s;
    s.volcengine_key = "operator-key";
    s.volcengine_flash_url = "http://" + listener.address() + "/api/v3/auc/bigmodel/recognize/flash";
    auto text = speech::volcengine_recognizer(s)->recognize(second_of_audio, base::never_cancelled());
    EXPECT_FALSE(text);
    EXPECT_EQ(listener.received(1), 0) << "a recording";
  }
  {
    testing::ForeignListener listener(kOrdinary);
    SpeechSettings s;
    s.recognizer = "deepgram";
    s.deepgram_key = "operator-key";
    s.deepgram_url = "ws://" + listener.address() + "/v1/listen";
    // It retries a connection that failed; the stream counts as failed at the open limit.
    auto decoder = speech::deepgram_recognizer(s, {.open = std::chrono::seconds(1)})->open();
    EXPECT_FALSE(decoder);
    EXPECT_EQ(listener.received(1), 0) << "a stream";
  }
}

TEST(AccountUpstreamOwner, TheOperatorsOwnLoopbackUpstreamAnswers) {
  testing::LoopbackServer server;
  server.route("POST", "/v1/chat/completions",
               testing::Reply::sse("data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"hi\"}}]}\n\ndata: [DONE]\n\n"));
  server.route("GET", "/v1/models", testing::Reply::json(200, R"({"data":[{"id":"model-a"}]})"));
  auto u = upstream("compatible", server.base_url() + "/v1");
  OllamaCapabilities known;
  auto listed = list_upstream(u, {}, known, base::never_cancelled());
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->ids, std::vector<std::string>{"model-a"});
  EXPECT_EQ(ask(u), "answered");
}

}  // namespace
}  // namespace nelvo::account
