// The answer routes against the program's own hosted client (its chat
// provider and its model requests), with a Chat Completions stub on loopback
// as the service's upstream.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "account/assist_turn.hpp"
#include "base/image.hpp"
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

// A small screenshot, encoded as the program encodes its captures.
const std::string& picture() {
  static const std::string jpeg = [] {
    std::vector<uint8_t> rgb(64 * 48 * 3);
    for (size_t i = 0; i < rgb.size(); ++i) rgb[i] = static_cast<uint8_t>(i * 7);
    return base::image::encode_jpeg(rgb.data(), 64, 48, 64 * 3, base::image::Layout::Rgb, 80).value();
  }();
  return jpeg;
}

ChatMessage question(std::string text, bool with_image = false) {
  ChatMessage m = ChatMessage::text(ChatRole::User, std::move(text));
  if (with_image) m.content.push_back(llm::ImagePart{picture()});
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
  // The program's own model requests, against the service. The environment
  // is set before the service's threads run: setenv beside getenv can crash.
  testing::TempDir dir;
  testing::ScopedEnv env{"ORLENDO_DATA_DIR", dir.path()};
  start();
  upstream.route("POST", "/v1/chat/completions", answer_of({"ok"}));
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
  // One question's refusal is its own: the next one's screenshot is tried again.
  auto requests = upstream.requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_TRUE(sends_image(requests[0]));
  EXPECT_FALSE(sends_image(requests[1]));
  EXPECT_TRUE(sends_image(requests[2]));
}

// Bytes that are no picture are refused before any upstream hears of them,
// and one user's refused screenshot changes nothing for the next.
TEST_F(AccountAssist, APictureIsCheckedAndOneRefusalStaysWithItsQuestion) {
  start();
  upstream.route("POST", "/v1/chat/completions", [](const testing::RecordedRequest& r) {
    if (sends_image(r) && r.body.find("refuse this one") != std::string::npos) {
      return Reply::json(400, R"({"error":{"message":"Invalid image: could not process image"}})");
    }
    return answer_of({"seen"});
  });
  auto png = [](uint32_t width, uint32_t height) {
    std::string p = "\x89PNG\r\n\x1a\n";
    p += std::string("\0\0\0\x0d", 4) + "IHDR";
    for (uint32_t v : {width, height})
      for (int shift = 24; shift >= 0; shift -= 8) p += static_cast<char>((v >> shift) & 0xFF);
    return p + std::string("\x08\x02\0\0\0", 5);
  };
  std::string no_frame = picture();
  const size_t sof = no_frame.find("\xFF\xC0");
  ASSERT_NE(sof, std::string::npos);
  std::string zero_width = no_frame;
  zero_width[sof + 7] = zero_width[sof + 8] = '\0';
  no_frame.erase(sof);
  struct Case {
    const char* name;
    std::string bytes;
    bool accepted;
  } cases[] = {
      {"a screenshot", picture(), true},
      {"a PNG header with its size", png(1600, 900), true},
      {"text", "just some words, not a picture", false},
      {"a JPEG signature and nothing more", "\xFF\xD8\xFF\xE0 jpeg", false},
      {"a JPEG cut before its frame header", no_frame, false},
      {"a JPEG of no width", zero_width, false},
      {"a PNG of no height", png(1600, 0), false},
      {"a PNG signature alone", "\x89PNG\r\n\x1a\n", false},
  };
  for (const auto& c : cases) {
    const size_t before = upstream.requests().size();
    ChatMessage q = ChatMessage::text(ChatRole::User, "what is on it?");
    q.content.push_back(llm::ImagePart{c.bytes});
    auto turn = ask(session(), q);
    if (c.accepted) {
      ASSERT_TRUE(turn.result) << c.name << ": " << llm::error_text(turn.result.error());
      ASSERT_EQ(upstream.requests().size(), before + 1) << c.name;
      EXPECT_TRUE(sends_image(upstream.requests().back())) << c.name;
    } else {
      ASSERT_FALSE(turn.result) << c.name;
      EXPECT_EQ(turn.result.error().status, 400) << c.name;
      EXPECT_EQ(turn.result.error().message, "截图无法读取，请重新截图") << c.name;
      EXPECT_EQ(upstream.requests().size(), before) << c.name;
    }
  }

  // The reader turns one screenshot down: that question is answered from its
  // text, and another user's screenshot still goes to the reader.
  auto refused = ask(session(), question("refuse this one", true));
  ASSERT_TRUE(refused.result) << llm::error_text(refused.result.error());
  EXPECT_EQ(refused.result->text, std::string(kTextOnlyNote) + "seen");
  auto other = testing::seed_account(svc->service(), 0);
  auto next = ask({svc->origin(), other.token, "", {}, ""}, question("and this one?", true));
  ASSERT_TRUE(next.result) << llm::error_text(next.result.error());
  EXPECT_EQ(next.result->text, "seen");
  EXPECT_EQ(upstream_body()["model"], "seer-2");
  EXPECT_TRUE(sends_image(upstream.requests().back()));
}

// A port on loopback that refuses every connection: bound, never listening.
class ClosedPort {
 public:
  ClosedPort() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), n), 0);
    EXPECT_EQ(::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n), 0);
    port_ = ntohs(a.sin_port);
  }
  ~ClosedPort() { ::close(fd_); }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_;
  uint16_t port_ = 0;
};

// Two upstreams, the first asked first: an answer nobody picked a model for
// goes on to the second when the first could not be reached or was busy or
// broken before any text; a refusal of the request itself does not. The
// first then waits behind the second.
TEST(AccountAssistFallback, TheNextUpstreamAnswersWhenTheFirstFails) {
  Reply cut_early;
  cut_early.cut = true;
  Reply cut_late = answer_of({"partial"});
  cut_late.chunks.pop_back();
  cut_late.cut = true;
  struct Case {
    const char* name;
    std::optional<Reply> first;  // none: nothing listens there
    std::string second_vision = "[\"b-seer\"]";
    std::string picked = "";
    bool images = false;
    // Expected: the second's model, or the program's error status.
    std::string answered_by = "";
    uint16_t status = 0;
    bool note = false;
    // The next answer skips the first: it has no model the second lacks.
    bool skips_first = true;
  } cases[] = {
      {"nothing listens", std::nullopt, "[\"b-seer\"]", "", false, "b-text"},
      {"the connection drops before any text", cut_early, "[\"b-seer\"]", "", false, "b-text"},
      {"500", Reply::json(500, R"({"error":"down"})"), "[\"b-seer\"]", "", false, "b-text"},
      {"503", Reply::json(503, R"({"error":"overloaded"})"), "[\"b-seer\"]", "", false, "b-text"},
      {"429", Reply::json(429, R"({"error":"slow down"})"), "[\"b-seer\"]", "", false, "b-text"},
      {"a screenshot to the next reader", Reply::json(502, "{}"), "[\"b-seer\"]", "", true, "b-seer"},
      // Still the only reader, the first is asked again, last of all.
      {"a screenshot where the next reads none", Reply::json(502, "{}"), "[]", "", true, "b-text", 0, true, false},
      {"the request refused", Reply::json(400, R"({"error":"bad request"})"), "[\"b-seer\"]", "", false, "", 502},
      {"the key refused", Reply::json(401, R"({"error":"bad key"})"), "[\"b-seer\"]", "", false, "", 502},
      {"after some text", cut_late, "[\"b-seer\"]", "", false, "", 502},
      {"the user's own model", Reply::json(500, "{}"), "[\"b-seer\"]", "a-text", false, "", 502},
  };
  for (const auto& c : cases) {
    testing::LoopbackServer first, second;  // outlive the service
    ClosedPort closed;
    if (c.first) first.route("POST", "/v1/chat/completions", *c.first);
    second.route("POST", "/v1/chat/completions", [](const testing::RecordedRequest& r) {
      return answer_of({json::parse(r.body)["model"].get<std::string>()});
    });
    const std::string toml = "[[upstream]]\nkind = \"compatible\"\nbase_url = \"" +
                             (c.first ? first.base_url() : closed.base_url()) +
                             "/v1\"\nmodels = [\"a-text\", \"a-seer\"]\nvision_models = [\"a-seer\"]\n"
                             "[[upstream]]\nkind = \"compatible\"\nbase_url = \"" + second.base_url() +
                             "/v1\"\nmodels = [\"b-text\", \"b-seer\"]\nvision_models = " + c.second_vision + "\n";
    testing::AccountService svc({.service_toml = toml});
    auto user = testing::seed_account(svc.service(), 0);
    const platform::Session session{svc.origin(), user.token, "", {{"written", c.picked}}, ""};
    auto ask = [&] {
      llm::assistant::HostedChatProvider client(session, "", "", "written");
      return testing::run_turn(client, {question("q", c.images)});
    };
    auto turn = ask();
    const size_t first_asked = first.requests().size();
    if (c.first) {
      EXPECT_EQ(first_asked, 1u) << c.name;
    }
    if (c.answered_by.empty()) {
      ASSERT_FALSE(turn.result) << c.name;
      EXPECT_EQ(turn.result.error().status, c.status) << c.name;
      EXPECT_TRUE(second.requests().empty()) << c.name;
      continue;
    }
    ASSERT_TRUE(turn.result) << c.name << ": " << llm::error_text(turn.result.error());
    EXPECT_EQ(turn.result->text, (c.note ? std::string(kTextOnlyNote) : "") + c.answered_by) << c.name;
    ASSERT_EQ(second.requests().size(), 1u) << c.name;
    EXPECT_EQ(sends_image(second.requests()[0]), c.images && !c.note) << c.name;
    auto again = ask();
    ASSERT_TRUE(again.result) << c.name << ": " << llm::error_text(again.result.error());
    EXPECT_EQ(first.requests().size(), first_asked + (c.skips_first ? 0 : 1)) << c.name;
    EXPECT_EQ(second.requests().size(), 2u) << c.name;
  }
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
