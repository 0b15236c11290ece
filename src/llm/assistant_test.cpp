#include "llm/assistant.hpp"

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "support/http_server.hpp"
#include "support/llm_turn.hpp"

namespace nelvo::llm::assistant {
namespace {

std::string chunk(const std::string& text, const char* finish = nullptr) {
  json c = {{"choices", json::array({{{"delta", {{"content", text}}}}})}};
  if (finish) c["choices"][0]["finish_reason"] = finish;
  return "data: " + c.dump() + "\n\n";
}

struct Fixture {
  testing::LoopbackServer server;
  Session session;
  Fixture() { session = {server.base_url(), "tok-secret", "acct-model", {}, ""}; }
  HostedChatProvider provider(Limits limits = {}) { return HostedChatProvider(session, "inst", "", "written", limits); }
  testing::Turn run(testing::Reply reply, Limits limits = {}) {
    server.route("POST", "/v1/assist/written", std::move(reply));
    return testing::run_turn(provider(limits), {ChatMessage::text(ChatRole::User, "q")});
  }
};

TEST(LlmAssistant, ProductionLimits) {
  Limits limits;
  EXPECT_EQ(limits.connect_timeout, std::chrono::seconds(10));
  EXPECT_EQ(limits.overall_timeout, std::chrono::seconds(190));
  EXPECT_EQ(limits.max_body_bytes, 16777216u);
}

TEST(LlmAssistant, SendsOnlyTheLastUserMessageWithModelChoice) {
  Fixture f;
  f.server.route("POST", "/v1/assist/written", testing::Reply::sse(chunk("ok") + "data: [DONE]\n\n"));
  std::vector<ChatMessage> conv = {ChatMessage::text(ChatRole::System, "sys"), ChatMessage::text(ChatRole::User, "first"),
                                   ChatMessage::text(ChatRole::User, "last"),
                                   {ChatRole::Tool, {ToolResultPart{"c", "t", "r", std::nullopt, false}}}};
  base::log::Capture capture;
  auto p = f.provider();
  ASSERT_TRUE(testing::run_turn(p, conv).result.has_value());
  ASSERT_TRUE(testing::run_turn(p, conv).result.has_value());
  auto reqs = f.server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  json body = json::parse(reqs[0].body);
  EXPECT_EQ(body["messages"], json::parse(R"([{"role":"user","content":[{"type":"text","text":"last"}]}])"));
  EXPECT_EQ(body["model"], "acct-model");
  EXPECT_FALSE(body.contains("selected_model"));
  EXPECT_EQ(body["instructions"], "inst");
  EXPECT_EQ(body["transcript"], "");
  EXPECT_EQ(body["temperature"], 0.7);
  EXPECT_EQ(reqs[0].header("authorization"), "Bearer tok-secret");
  auto key = reqs[0].header("idempotency-key").value_or("");
  EXPECT_TRUE(testing::is_hex_uuid_v4(key)) << key;
  EXPECT_NE(key, reqs[1].header("idempotency-key"));
  EXPECT_FALSE(capture.contains("tok-secret"));

  struct Case {
    std::map<std::string, std::string> answer_models;
    std::string account_model, model;
    std::optional<std::string> selected;
  };
  const Case cases[] = {{{{"written", "pro-1"}}, "acct", "written", "pro-1"},
                        {{{"written", ""}}, "acct", "acct", std::nullopt},
                        {{{"interview", "x"}}, "", "written", std::nullopt}};
  for (const auto& c : cases) {
    HostedChatProvider hp({"http://x", "t", c.account_model, c.answer_models, ""}, "", "", "written");
    json b = *hp.request_body({ChatMessage::text(ChatRole::User, "q")});
    EXPECT_EQ(b["model"], c.model);
    EXPECT_EQ(b.contains("selected_model") ? std::optional(b["selected_model"].get<std::string>()) : std::nullopt, c.selected);
  }
  EXPECT_EQ(p.request_body({ChatMessage::text(ChatRole::System, "s")}).error().kind, LlmError::Kind::NoModel);
}

TEST(LlmAssistant, ContentTypeAndEndMarkers) {
  const std::string done = "data: [DONE]\n\n";
  struct Case {
    const char* name;
    std::string content_type;
    std::string body;
    std::optional<std::string> error;  // nothing: success
  };
  const Case cases[] = {
      {"done marker", "text/event-stream", chunk("Hel") + chunk("lo") + done, std::nullopt},
      {"charset", "text/event-stream; charset=utf-8", chunk("a") + done, std::nullopt},
      {"stop reason", "text/event-stream", chunk("a", "stop"), std::nullopt},
      {"letter case", "Text/Event-Stream", chunk("a") + done, "上游返回了无法读取的回答，请重试"},
      {"json", "application/json", chunk("a") + done, "上游返回了无法读取的回答，请重试"},
      {"no end marker", "text/event-stream", chunk("all text"), "回答连接已中断，当前内容尚未完成"},
      {"blank answer", "text/event-stream", chunk("  \n") + done, "未收到回答，请重试"},
      {"length", "text/event-stream", chunk("cut", "length"), "回答达到长度上限，当前内容尚未完成"},
      {"tool calls", "text/event-stream", chunk("", "tool_calls"), "上游未返回可用答案"},
      {"filter", "text/event-stream", chunk("x", "content_filter"), "上游中止了回答，当前内容尚未完成"},
      {"other reason", "text/event-stream", chunk("x", "weird"), "上游中止了回答，当前内容尚未完成"},
  };
  for (const auto& c : cases) {
    Fixture f;
    testing::Reply r = testing::Reply::sse(c.body, 4);
    r.content_type = c.content_type;
    auto turn = f.run(r);
    if (!c.error) {
      ASSERT_TRUE(turn.result.has_value()) << c.name << ": " << error_text(turn.result.error());
      EXPECT_TRUE(turn.result->tool_calls.empty());
    } else {
      ASSERT_FALSE(turn.result.has_value()) << c.name;
      EXPECT_EQ(turn.result.error().kind, LlmError::Kind::Http) << c.name;
      EXPECT_EQ(turn.result.error().status, 200) << c.name;
      EXPECT_EQ(turn.result.error().message, *c.error) << c.name;
    }
  }
  Fixture f;
  auto length = f.run(testing::Reply::sse(chunk("partial", "length")));
  EXPECT_EQ(length.deltas, (std::vector<std::string>{"partial"}));
  auto usage = f.run(testing::Reply::sse(chunk("a") + "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":3,\"completion_tokens\":1}}\n\n" + done));
  EXPECT_EQ(usage.result->usage, (TokenUsage{3, 1}));
  EXPECT_EQ(usage.result->text, "a");
}

TEST(LlmAssistant, BodySizeLimitIsInclusive) {
  const std::string body = chunk("x") + "data: [DONE]\n\n";
  Limits exact;
  exact.max_body_bytes = body.size();
  Fixture f;
  EXPECT_TRUE(f.run(testing::Reply::sse(body, 7), exact).result.has_value());
  Limits one_less = exact;
  one_less.max_body_bytes = body.size() - 1;
  auto over = f.run(testing::Reply::sse(body, 7), one_less);
  ASSERT_FALSE(over.result.has_value());
  EXPECT_EQ(over.result.error().message, "回答过长，已停止接收");
}

TEST(LlmAssistant, TransportFailuresAndMissingToken) {
  Fixture f;
  testing::Reply hang;
  hang.hang = true;
  Limits quick;
  quick.overall_timeout = std::chrono::milliseconds(300);
  EXPECT_EQ(f.run(hang, quick).result.error().kind, LlmError::Kind::Network);

  testing::Reply cut = testing::Reply::sse(chunk("a"));
  cut.cut = true;
  EXPECT_EQ(f.run(cut).result.error().kind, LlmError::Kind::Network);
  EXPECT_EQ(f.run(testing::Reply::json(401, "{}")).result.error().kind, LlmError::Kind::Auth);

  size_t before = f.server.requests().size();
  f.session.token.clear();
  EXPECT_EQ(f.provider().validate(base::never_cancelled()).error().kind, LlmError::Kind::Auth);
  EXPECT_EQ(testing::run_turn(f.provider(), {ChatMessage::text(ChatRole::User, "q")}).result.error().kind,
            LlmError::Kind::Auth);
  EXPECT_EQ(f.server.requests().size(), before);
  f.session.token = "t";
  EXPECT_TRUE(f.provider().validate(base::never_cancelled()).has_value());
}

}  // namespace
}  // namespace nelvo::llm::assistant
