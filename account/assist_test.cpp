// The answer routes against the program's own hosted client (its chat
// provider and its model requests), with a Chat Completions stub on loopback
// as the service's upstream.
#include <gtest/gtest.h>

#include "account/assist_turn.hpp"
#include "base/text.hpp"
#include "llm/assistant.hpp"
#include "platform/request.hpp"
#include "platform/requests.hpp"
#include "platform/session.hpp"
#include "support/account_seed.hpp"
#include "support/account_service.hpp"
#include "support/http_server.hpp"
#include "support/llm_turn.hpp"
#include "support/platform_host.hpp"
#include "support/voice_fakes.hpp"
#include "sys/fake/fake_data_protection.hpp"

namespace nelvo::account {
namespace {

using llm::ChatMessage;
using llm::ChatRole;
using nlohmann::json;
using testing::Reply;

std::string chunk(const std::string& text) {
  return "data: " + json{{"choices", {{{"delta", {{"content", text}}}}}}}.dump() + "\n\n";
}
const std::string kDone = "data: [DONE]\n\n";

Reply answer_of(std::vector<std::string> pieces) {
  Reply r;
  for (auto& p : pieces) r.chunks.push_back(chunk(p));
  r.chunks.push_back(kDone);
  return r;
}

ChatMessage question(std::string text, bool with_image = false) {
  ChatMessage m = ChatMessage::text(ChatRole::User, std::move(text));
  if (with_image) m.content.push_back(llm::ImagePart{"\xFF\xD8\xFF\xE0 jpeg"});
  return m;
}

bool sends_image(const testing::RecordedRequest& r) { return r.body.find("image_url") != std::string::npos; }

class AccountAssist : public ::testing::Test {
 protected:
  void TearDown() override { platform::replace_session({}); }

  // A service whose one upstream is the stub; `extra` adds to service.toml.
  void start(const std::string& models = R"(["plain-1", "seer-2"])", const std::string& extra = "",
             int64_t credits = 0) {
    std::string toml = "[[upstream]]\nkind = \"compatible\"\nbase_url = \"" + upstream.base_url() +
                       "/v1\"\nmodels = " + models + "\nvision_models = [\"seer-2\"]\n" + extra;
    svc = std::make_unique<testing::AccountService>(
        testing::AccountService::Options{.service_toml = toml, .answer_limit = answer_limit});
    user = testing::seed_account(svc->service(), credits);
  }
  platform::Session session(std::string model = "", std::map<std::string, std::string> answer_models = {}) const {
    return {svc->origin(), user.token, std::move(model), std::move(answer_models), ""};
  }
  testing::Turn ask(const platform::Session& s, ChatMessage q, const std::string& workflow = "written",
                    const std::string& transcript = "") const {
    llm::assistant::HostedChatProvider client(s, "the user's own rules", transcript, workflow);
    return testing::run_turn(client, {std::move(q)});
  }
  json upstream_body(size_t nth_from_end = 1) const {
    auto r = upstream.requests();
    return json::parse(r.at(r.size() - nth_from_end).body);
  }
  Balance balance() const { return *svc->service().context().credits->balance(user.id); }

  std::optional<std::chrono::milliseconds> answer_limit;  // before start()
  testing::LoopbackServer upstream;  // outlives the service
  std::unique_ptr<testing::AccountService> svc;
  testing::SeededAccount user;
};

TEST_F(AccountAssist, StreamsTheUpstreamsTextInOrderWithTheWorkflowsPrompt) {
  start();
  Reply reply = answer_of({"Hel", "lo", " 世界"});
  reply.chunks.insert(reply.chunks.end() - 1,
                      R"(data: {"choices":[],"usage":{"prompt_tokens":3,"completion_tokens":5}})" "\n\n");
  upstream.route("POST", "/v1/chat/completions", reply);

  auto written = ask(session(), question("2+2=?"));
  ASSERT_TRUE(written.result) << llm::error_text(written.result.error());
  EXPECT_EQ(written.deltas, (std::vector<std::string>{"Hel", "lo", " 世界"}));
  EXPECT_EQ(written.result->text, "Hello 世界");
  EXPECT_EQ(written.result->usage, (llm::TokenUsage{3, 5}));
  json body = upstream_body();
  EXPECT_EQ(body["model"], "plain-1");
  EXPECT_EQ(body["messages"][0]["role"], "system");
  std::string system = body["messages"][0]["content"][0]["text"];
  EXPECT_NE(system.find("screenshots"), std::string::npos);
  EXPECT_NE(system.find("the user's own rules"), std::string::npos);
  EXPECT_EQ(body["messages"][1], json::parse(R"({"role":"user","content":[{"type":"text","text":"2+2=?"}]})"));

  auto interview = ask(session(), question("你的优点是什么？"), "interview", "对方: 请介绍一下你自己");
  ASSERT_TRUE(interview.result) << llm::error_text(interview.result.error());
  system = upstream_body()["messages"][0]["content"][0]["text"];
  EXPECT_NE(system.find("interview"), std::string::npos);
  EXPECT_NE(system.find("对方: 请介绍一下你自己"), std::string::npos);
  EXPECT_NE(system.find("the user's own rules"), std::string::npos);
}

TEST_F(AccountAssist, TheProgramsModelChoicesAndTheModelThatAnswers) {
  start();
  upstream.route("POST", "/v1/chat/completions", answer_of({"ok"}));
  // The program's own model requests, against the service.
  testing::TempDir dir;
  testing::ScopedEnv env{"ORLENDO_DATA_DIR", dir.path()};
  sys::fake::FakeDataProtection protection{"alice"};
  testing::FakePlatformHost host;
  host.use_protection(protection);
  platform::UpdatePromptState prompts;
  platform::replace_session(session());
  auto request = [&](const std::string& action, std::optional<json> payload = std::nullopt) {
    return platform::platform_request(host, prompts, "prefs", action, payload, std::nullopt);
  };
  auto models = request("models");
  ASSERT_TRUE(models && *models);
  const json entry = {{"id", "plain-1"}, {"name", "plain-1"}, {"credits", 0}, {"min_credits", 0}, {"max_credits", 0}};
  EXPECT_EQ((**models)["answer_models"]["written"][0], entry);
  EXPECT_EQ((**models)["answer_models"]["interview"].size(), 2u);
  EXPECT_EQ((**models)["data"][1], (json{{"id", "seer-2"}, {"name", "seer-2"}}));
  // The offline recogniser is the default.
  EXPECT_EQ((**models)["speech_enabled"], true);
  EXPECT_EQ((**models)["speech"], (json{{"block_seconds", 30}, {"credits", 0}}));
  auto chosen = request("select_answer_model", json{{"workflow", "interview"}, {"model", "seer-2"}});
  ASSERT_TRUE(chosen && *chosen);
  EXPECT_EQ(platform::current_session().answer_models.at("interview"), "seer-2");
  auto refused = request("select_answer_model", json{{"workflow", "written"}, {"model", "gone"}});
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->error(), "模型不可用，请刷新模型目录");

  struct Case {
    const char* name;
    platform::Session session;
    std::string workflow;
    bool image;
    std::string model;
  } cases[] = {
      {"automatic", session(), "written", false, "plain-1"},
      {"chosen in the chooser", platform::current_session(), "interview", false, "seer-2"},
      {"the session's chat model", session("seer-2"), "written", false, "seer-2"},
      {"an answer model no longer offered", session("", {{"written", "gone"}}), "written", false, "plain-1"},
      {"a chat model no longer offered", session("gone"), "written", false, "plain-1"},
      {"a screenshot to the model that reads it", session("plain-1"), "written", true, "seer-2"},
  };
  for (const auto& c : cases) {
    auto turn = ask(c.session, question("q", c.image), c.workflow);
    ASSERT_TRUE(turn.result) << c.name << ": " << llm::error_text(turn.result.error());
    EXPECT_EQ(upstream_body()["model"], c.model) << c.name;
    EXPECT_EQ(sends_image(upstream.requests().back()), c.image) << c.name;
  }
}

TEST_F(AccountAssist, AScreenshotNoModelCanReadIsAnsweredFromTheTextWithANote) {
  // "seer-2" is said to read images and refuses them; nothing else is offered.
  start(R"(["seer-2"])");
  upstream.route("POST", "/v1/chat/completions", [](const testing::RecordedRequest& r) {
    if (sends_image(r)) return Reply::json(400, R"({"error":{"message":"Invalid image: this model does not support image input"}})");
    return answer_of({"从文字看，答案是 4。"});
  });
  for (int turn_no = 0; turn_no < 2; ++turn_no) {
    auto turn = ask(session("seer-2"), question("截图里的题", true));
    ASSERT_TRUE(turn.result) << llm::error_text(turn.result.error());
    EXPECT_EQ(turn.result->text, std::string(kTextOnlyNote) + "从文字看，答案是 4。");
    EXPECT_FALSE(sends_image(upstream.requests().back()));
    std::string system = upstream_body()["messages"][0]["content"][0]["text"];
    EXPECT_NE(system.find("could not be passed on"), std::string::npos);
  }
  // Learnt at the first refusal: the second turn went text-only at once.
  auto requests = upstream.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_TRUE(sends_image(requests[0]));
}

TEST_F(AccountAssist, UpstreamFailuresInTheProgramsWords) {
  start();
  const std::vector<std::string> banned = {"vision", "image_url", "input_image", "does not support image",
                                           "invalid image", "unexpected image"};
  Reply cut = answer_of({"partial"});
  cut.chunks.pop_back();
  cut.cut = true;
  struct Case {
    const char* name;
    Reply reply;
    bool image;
    uint16_t status;
    std::vector<std::string> deltas;
  } cases[] = {
      {"an error that mentions images", Reply::json(500, R"({"error":"vision backend overloaded"})"), false, 502, {}},
      {"the service's key refused", Reply::json(401, R"({"error":"bad key"})"), false, 502, {}},
      {"busy", Reply::json(429, R"({"error":"slow down"})"), false, 429, {}},
      {"not text/event-stream", Reply::json(200, R"({"choices":[]})"), false, 502, {}},
      {"cut after some text", cut, false, 502, {"partial"}},
  };
  for (const auto& c : cases) {
    upstream.route("POST", "/v1/chat/completions", c.reply);
    auto turn = ask(session(), question("q", c.image));
    ASSERT_FALSE(turn.result) << c.name;
    const auto& e = turn.result.error();
    EXPECT_EQ(e.kind, llm::LlmError::Kind::Http) << c.name << ": " << llm::error_text(e);
    EXPECT_EQ(e.status, c.status) << c.name;
    EXPECT_EQ(turn.deltas, c.deltas) << c.name;
    for (const auto& word : banned) EXPECT_EQ(base::text::to_lower(e.message).find(word), std::string::npos) << c.name;
  }
  // 401 only for the program's own token.
  auto signed_out = ask({svc->origin(), "not-a-token", "", {}, ""}, question("q"));
  ASSERT_FALSE(signed_out.result);
  EXPECT_EQ(signed_out.result.error().kind, llm::LlmError::Kind::Auth);
}

TEST_F(AccountAssist, TheUpstreamsFinishReasonInTheProgramsWords) {
  start(R"(["plain-1"])", "[prices]\nanswer_credits = 1\n", 10);
  auto ending = [](const char* reason) {
    Reply r = answer_of({"text"});
    json last = {{"choices", {{{"delta", json::object()}, {"finish_reason", reason}}}}};
    r.chunks.insert(r.chunks.end() - 1, "data: " + last.dump() + "\n\n");
    return r;
  };
  struct Case {
    const char* reason;
    std::optional<std::string> refusal;  // the program's, after the text
    int64_t charged;
  } cases[] = {
      {"stop", std::nullopt, 1},
      {"length", "回答达到长度上限，当前内容尚未完成", 0},
      {"content_filter", "上游中止了回答，当前内容尚未完成", 0},
      // No tools go upstream: the text is the answer.
      {"tool_calls", std::nullopt, 1},
      {"an unknown word", std::nullopt, 1},
  };
  for (const auto& c : cases) {
    upstream.route("POST", "/v1/chat/completions", ending(c.reason));
    const int64_t before = balance().available;
    auto turn = ask(session(), question("q"));
    EXPECT_EQ(turn.deltas, (std::vector<std::string>{"text"})) << c.reason;
    if (c.refusal) {
      ASSERT_FALSE(turn.result) << c.reason;
      EXPECT_EQ(turn.result.error().message, *c.refusal) << c.reason;
    } else {
      EXPECT_TRUE(turn.result) << c.reason << ": " << llm::error_text(turn.result.error());
    }
    EXPECT_EQ(before - balance().available, c.charged) << c.reason;
    EXPECT_EQ(balance().held, 0) << c.reason;
  }
}

TEST_F(AccountAssist, AnUpstreamPastItsTimeEndsInTheServicesWordsAndCostsNothing) {
  answer_limit = std::chrono::milliseconds(300);
  start(R"(["plain-1"])", "[prices]\nanswer_credits = 2\n", 10);
  Reply silent;
  silent.hang = true;
  Reply stalled = answer_of({"first"});
  stalled.chunks.pop_back();
  stalled.stall = true;
  struct Case {
    const char* name;
    Reply reply;
    std::vector<std::string> deltas;
  } cases[] = {{"before any text: a plain reply", silent, {}}, {"after some text: an error chunk", stalled, {"first"}}};
  for (const auto& c : cases) {
    upstream.route("POST", "/v1/chat/completions", c.reply);
    auto turn = ask(session(), question("q"));
    ASSERT_FALSE(turn.result) << c.name;
    EXPECT_EQ(turn.deltas, c.deltas) << c.name;
    EXPECT_EQ(turn.result.error().kind, llm::LlmError::Kind::Http) << c.name;
    EXPECT_EQ(turn.result.error().status, 504) << c.name;
    EXPECT_EQ(turn.result.error().message, "模型回答超时，请重试") << c.name;
    EXPECT_EQ(balance().available, 10) << c.name;
    EXPECT_EQ(balance().held, 0) << c.name;
  }
}

TEST_F(AccountAssist, APricedAnswerHoldsItsCreditsUntilItEnds) {
  start(R"(["plain-1"])", "[prices]\nanswer_credits = 3\n", 10);
  upstream.route("POST", "/v1/chat/completions", answer_of({"done"}));
  ASSERT_TRUE(ask(session(), question("q")).result);
  EXPECT_EQ(balance().available, 7);
  auto ledger = *svc->service().context().credits->ledger(user.id);
  ASSERT_FALSE(ledger.empty());
  EXPECT_EQ(ledger[0].kind, "question");
  EXPECT_EQ(ledger[0].balance_delta, -3);

  upstream.route("POST", "/v1/chat/completions", Reply::json(500, "{}"));
  EXPECT_FALSE(ask(session(), question("q")).result);
  EXPECT_EQ(balance().available, 7);
  EXPECT_EQ(balance().held, 0);

  // The program stops an answer by dropping the connection.
  Reply stalled = answer_of({"first"});
  stalled.chunks.pop_back();
  stalled.stall = true;
  upstream.route("POST", "/v1/chat/completions", stalled);
  base::CancellationToken stop;
  llm::assistant::HostedChatProvider client(session(), "", "", "written");
  auto stopped = client.stream_chat({question("q")}, {}, [&](std::string_view) {
    EXPECT_EQ(balance().held, 3);
    stop.cancel();
  }, stop);
  EXPECT_FALSE(stopped);
  EXPECT_TRUE(testing::wait_until([&] { return balance().held == 0; }, std::chrono::seconds(30)));
  EXPECT_EQ(balance().available, 7);

  // Not enough left.
  auto poor = testing::seed_account(svc->service(), 2);
  auto refused = ask({svc->origin(), poor.token, "", {}, ""}, question("q"));
  ASSERT_FALSE(refused.result);
  EXPECT_EQ(refused.result.error().status, 402);
  EXPECT_EQ(refused.result.error().message, kNotEnoughCredits);
}

TEST_F(AccountAssist, WithNoModelTheCatalogueIsEmptyAtOnceAndAQuestionIsRefused) {
  // An endpoint without configured models is listed, and its listing never answers.
  upstream.route("GET", "/v1/models", [](const testing::RecordedRequest&) {
    Reply r;
    r.hang = true;
    return r;
  });
  start("[]");
  ASSERT_TRUE(upstream.wait_requests(1, std::chrono::seconds(30)));
  platform::replace_session(session());
  auto models = platform::session_request("GET", "/models");
  ASSERT_TRUE(models) << models.error();
  EXPECT_EQ((*models)["data"], json::array());
  EXPECT_EQ((*models)["answer_models"], (json{{"written", json::array()}, {"interview", json::array()}}));
  auto catalog = platform::session_request("GET", "/catalog");
  ASSERT_TRUE(catalog) << catalog.error();
  EXPECT_EQ(*catalog, (json{{"speech_enabled", true}}));  // speech needs no model

  auto turn = ask(session(), question("q"));
  ASSERT_FALSE(turn.result);
  EXPECT_EQ(turn.result.error().status, 503);
  EXPECT_NE(turn.result.error().message.find("README"), std::string::npos);
}

}  // namespace
}  // namespace nelvo::account
