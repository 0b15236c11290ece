// Sizes the program really sends, through its own clients: a question with
// five screenshots of a busy screen, a two-minute recording, and bodies at
// and one byte over each route's limit.
#include <gtest/gtest.h>

#include <random>

#include "account/json_body.hpp"
#include "account/speech/flash.hpp"
#include "base/crypto.hpp"
#include "base/image.hpp"
#include "llm/assistant.hpp"
#include "net/http.hpp"
#include "stt/volcengine_flash.hpp"
#include "support/account_seed.hpp"
#include "support/account_service.hpp"
#include "support/ask_fixture.hpp"
#include "support/llm_turn.hpp"
#include "support/scripted_recognizer.hpp"

namespace nelvo::account {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr size_t kMiB = 1024 * 1024;

// A 1600-pixel-wide screenshot of a screen busy with detail: noise does not
// compress, so each JPEG is well over a megabyte.
std::string busy_screenshot(unsigned seed) {
  const int width = 1600, height = 1000;
  std::vector<uint8_t> pixels(static_cast<size_t>(width) * height * 3);
  std::mt19937 random(seed);
  for (auto& p : pixels) p = static_cast<uint8_t>(random());
  auto jpeg = base::image::encode_jpeg(pixels.data(), width, height, static_cast<size_t>(width) * 3,
                                       base::image::Layout::Rgb, 85);
  EXPECT_TRUE(jpeg) << jpeg.error();
  return jpeg ? *jpeg : std::string();
}

std::string upstream_toml(const testing::LoopbackServer& upstream) {
  return "[speech]\nrecognizer = \"none\"\n[[upstream]]\nkind = \"compatible\"\nbase_url = \"" + upstream.base_url() +
         "/v1\"\nmodels = [\"seer\"]\nvision_models = [\"seer\"]\n";
}

TEST(AccountSizes, FiveScreenshotsOfABusyScreenAreAnsweredAndStored) {
  testing::LoopbackServer upstream;
  upstream.route("POST", "/v1/chat/completions", testing::Reply::sse(testing::chat_stream({"five ", "screens"})));
  testing::AccountService svc({.service_toml = upstream_toml(upstream)});
  auto user = testing::seed_account(svc.service());
  testing::AskApp t;
  platform::replace_session(testing::hosted_session(user.token, "", svc.origin(), "seer"));

  json attachments = json::array();
  size_t bytes = 0;
  for (unsigned i = 0; i < 5; ++i) {
    std::string jpeg = busy_screenshot(i);
    bytes += jpeg.size();
    attachments.push_back({{"name", "screen" + std::to_string(i) + ".jpg"}, {"jpegBase64", base::crypto::base64_encode(jpeg)}});
  }
  ASSERT_GT(bytes, 5 * kMiB);
  ASSERT_TRUE(t.send({{"text", "what is on these screens?"}, {"attachments", attachments}}).value());
  ASSERT_TRUE(t.settle());
  EXPECT_TRUE(t.payloads("ask:error").empty()) << t.payloads("ask:error")[0].dump();
  ASSERT_EQ(t.payloads("ask:done").size(), 1u);
  EXPECT_EQ(t.count("SELECT COUNT(*) FROM messages"), 2);
  EXPECT_EQ(t.count("SELECT COUNT(*) FROM message_attachments"), 5);
  auto runs = t.app.invoke("ask_runs").value();
  EXPECT_EQ(runs[0]["response"], "five screens");
  // Every screenshot reached the model whole.
  auto asked = upstream.requests();
  ASSERT_EQ(asked.size(), 1u);
  auto content = json::parse(asked[0].body)["messages"].back()["content"];
  size_t images = 0;
  for (const auto& part : content) {
    if (part["type"] != "image_url") continue;
    std::string url = part["image_url"]["url"];
    EXPECT_EQ(url.substr(url.find(',') + 1), attachments[images]["jpegBase64"]) << images;
    ++images;
  }
  EXPECT_EQ(images, 5u);
}

TEST(AccountSizes, ATwoMinuteRecordingIsRecognisedThroughTheFlashRoute) {
  auto recognizer = std::make_shared<testing::ScriptedRecognizer>();
  testing::AccountService svc({.speech_recognizer = recognizer});
  auto user = testing::seed_account(svc.service());
  // 120 s: one long word between short silences.
  std::vector<int16_t> samples(static_cast<size_t>(120) * 16'000, 0);
  std::fill(samples.begin() + 8'000, samples.end() - 8'000, int16_t{700});
  platform::Session session;
  session.base_url = svc.origin();
  session.token = user.token;
  auto text = stt::volcengine_flash::recognize(session, "", samples, std::make_shared<std::atomic<bool>>(false),
                                               {"recording-120s", 90s}, "https://direct.invalid/flash");
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text, "w700");
  EXPECT_EQ(recognizer->recordings(), 1);
}

// At each route's limit a body is read (and then judged on what it holds);
// one byte more is refused at the head. The answer routes speak plain text.
TEST(AccountSizes, EachRoutesLimitAndOneByteOver) {
  auto recognizer = std::make_shared<testing::ScriptedRecognizer>();
  testing::AccountService svc({.speech_recognizer = recognizer});
  auto user = testing::seed_account(svc.service());
  struct Case {
    const char* path;
    size_t size;
    char fill;
    int status;
    std::string body;
  } cases[] = {
      {"/v1/assist/written", 32 * kMiB + 1, ' ', 413, "请求内容过大"},
      {"/v1/assist/written", 32 * kMiB, ' ', 400, "请求内容无效"},
      // 32 MiB of brackets: refused at its 33rd level, not after building 32 million.
      {"/v1/assist/interview", 32 * kMiB, '[', 400, "请求内容无效"},
      {"/v1/speech/flash", speech::kFlashBodyLimit + 1, ' ', 413, R"({"message":"请求内容过大"})"},
      {"/v1/speech/flash", 32 * kMiB, '[', 400, R"({"message":"录音格式无效，请重新录音后重试。"})"},
      {"/v1/auth/login", kAccountBodyLimit + 1, ' ', 413, R"({"message":"请求内容过大"})"},
      {"/v1/auth/login", kAccountBodyLimit, ' ', 400, R"({"message":"请求内容格式错误"})"},
  };
  for (const auto& c : cases) {
    auto client = net::http::Client::create({.connect_timeout = 10s,
                                             .overall_timeout = 120s,
                                             .default_headers = {},
                                             .follow_redirects = false,
                                             .read_idle_timeout = std::nullopt});
    ASSERT_TRUE(client);
    net::http::Request req;
    req.method = "POST";
    req.url = svc.origin() + c.path;
    req.headers = {{"Authorization", "Bearer " + user.token}, {"X-Api-Resource-Id", speech::kFlashResource}};
    req.body = std::string(c.size, c.fill);
    req.content_type = "application/json";
    auto r = (*client)->send(req);
    ASSERT_TRUE(r) << c.path << " " << c.size << ": " << r.error().message;
    EXPECT_EQ((*r)->status(), c.status) << c.path << " " << c.size;
    auto body = (*r)->read_all();
    ASSERT_TRUE(body);
    EXPECT_EQ(*body, c.body) << c.path << " " << c.size;
  }
  EXPECT_EQ(recognizer->recordings(), 0);
}

// The program shows the server's own refusal of an answer as it shows the
// service's others: "http <status>: <text>".
TEST(AccountSizes, TheProgramShowsAnAnswerRoutesRefusalAsText) {
  testing::AccountService svc;
  auto user = testing::seed_account(svc.service());
  llm::assistant::HostedChatProvider client({svc.origin(), user.token, "", {}, ""}, "", "", "written");
  auto turn = testing::run_turn(client, {llm::ChatMessage::text(llm::ChatRole::User, std::string(33 * kMiB, 'a'))});
  ASSERT_FALSE(turn.result);
  EXPECT_EQ(llm::error_text(turn.result.error()), "http 413: 请求内容过大");
}

}  // namespace
}  // namespace nelvo::account
