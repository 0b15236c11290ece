#include "listen/answer_task.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/log.hpp"
#include "support/answer_fixture.hpp"

namespace nelvo::listen::answer {
namespace {

using testing::AnswerFixture;
using testing::chat_pieces;
using testing::Reply;

constexpr const char* kSystemStart = "You assist a live interview in ";
constexpr const char* kSystemEnd = "Avoid tables, repetitive summaries and long essays.\n";

std::string text_of(const llm::ChatMessage& m) { return std::get<llm::TextPart>(m.content.at(0)).text; }

TEST(AnswerTask, MessagesByLanguageAndPrompt) {
  struct Case {
    std::string code;
    std::string name;
  } cases[] = {{"en", "English"}, {"ja", "Japanese"}, {"ko", "Korean"},   {"fr", "French"},
               {"es", "Spanish"}, {"zh", "简体中文"}, {"de", "简体中文"}, {"", "简体中文"}};
  for (const auto& c : cases) {
    auto m = answer_messages("q", "", c.code, "");
    std::string system = text_of(m[0]);
    EXPECT_TRUE(system.starts_with(kSystemStart + c.name + ". Start with one directly speakable paragraph")) << c.code;
    EXPECT_TRUE(system.ends_with(kSystemEnd)) << c.code;  // an empty prompt leaves the line feed
  }
  auto m = answer_messages("  Why?  ", "", "en", "  Be brief.\n");
  EXPECT_EQ(m[0].role, llm::ChatRole::System);
  EXPECT_TRUE(text_of(m[0]).ends_with(std::string(kSystemEnd) + "Be brief."));
  EXPECT_EQ(m[1].role, llm::ChatRole::User);
  EXPECT_EQ(text_of(m[1]),
            "<transcript_context>\n\n</transcript_context>\n\n<latest_question>\nWhy?\n</latest_question>");
}

void add_rows(AnswerFixture& f, int64_t session, int n) {
  for (int i = 1; i <= n; ++i) {
    const char* speaker = i % 3 == 0 ? "me" : (i % 3 == 1 ? "them" : "robot");
    f.app.exec(fmt::format("INSERT INTO transcripts (session_id, speaker, content, ts) VALUES ({}, '{}', 'row {}', {})",
                           session, speaker, i, i));
  }
}

TEST(AnswerTask, ConfiguredRouteSendsRulesHistoryAndTranscript) {
  AnswerFixture f;
  f.app.configure([](config::Config& c) {
    c.app.main_language = "fr";
    c.recording.listen_answer_prompt = "fallback prompt";
    c.recording.listen_active_prompt_id = "gone";  // a deleted preset
    c.prompts.custom = {{"kept", "Kept", "kept prompt"}};
  });
  ASSERT_TRUE(f.send("first question"));
  ASSERT_TRUE(f.settled("done"));
  const int64_t session = *f.record().session_id;
  add_rows(f, session, 60);
  f.app.configure([](config::Config& c) { c.recording.listen_active_prompt_id = "kept"; });
  ASSERT_TRUE(f.send("second question"));
  ASSERT_TRUE(f.settled("done"));

  auto requests = f.chat_requests();
  ASSERT_EQ(requests.size(), 2u);
  auto first = requests[0]["messages"];
  ASSERT_EQ(first.size(), 2u);
  EXPECT_TRUE(AnswerFixture::text_of_message(first[0]).ends_with(std::string(kSystemEnd) + "fallback prompt"));
  EXPECT_TRUE(AnswerFixture::text_of_message(first[0]).starts_with("You assist a live interview in French."));

  auto second = requests[1]["messages"];
  ASSERT_EQ(second.size(), 4u);  // system, the first question and its answer, the new question
  EXPECT_TRUE(AnswerFixture::text_of_message(second[0]).ends_with("kept prompt"));
  EXPECT_EQ(AnswerFixture::text_of_message(second[1]), "first question");
  EXPECT_EQ(second[2]["role"], "assistant");
  EXPECT_EQ(AnswerFixture::text_of_message(second[2]), "Hello there");
  std::string user = AnswerFixture::text_of_message(second[3]);
  // The newest 48 of 60 rows, oldest first; only "them" is the other party.
  EXPECT_TRUE(user.starts_with("<transcript_context>\n对方: row 13\n我: row 14\n我: row 15\n对方: row 16\n")) << user;
  EXPECT_NE(user.find("我: row 60\n</transcript_context>"), std::string::npos);
  EXPECT_EQ(user.find("row 12\n"), std::string::npos);
  EXPECT_TRUE(user.ends_with("<latest_question>\nsecond question\n</latest_question>"));
}

TEST(AnswerTask, HostedRouteAsksTheInterviewWorkflow) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> answer_models;
    std::string model;
    bool selected;
  } cases[] = {
      {"no entry", {{"written", "w-1"}}, "interview", false},
      {"empty entry", {{"interview", ""}}, "interview", false},
      {"entry", {{"interview", "int-9"}}, "int-9", true},
  };
  for (const auto& c : cases) {
    AnswerFixture f;
    f.llm.route("POST", "/v1/assist/interview", chat_pieces({"Hosted answer"}));
    platform::Session session = testing::hosted_session("tok", "acct", f.llm.base_url(), "account-model");
    session.answer_models = c.answer_models;
    platform::replace_session(session);
    f.app.configure([](config::Config& c) { c.recording.listen_answer_prompt = "  untrimmed prompt "; });
    ASSERT_TRUE(f.send("hosted question")) << c.name;
    ASSERT_TRUE(f.settled("done")) << c.name << " " << f.record().error.value_or("");
    EXPECT_EQ(f.record().provider, "compatible") << c.name;
    EXPECT_EQ(f.record().model, c.model) << c.name;
    auto reqs = f.llm.requests();
    ASSERT_EQ(reqs.size(), 1u) << c.name;
    EXPECT_EQ(reqs[0].path, "/v1/assist/interview");
    EXPECT_EQ(reqs[0].header("authorization"), "Bearer tok");
    auto body = nlohmann::json::parse(reqs[0].body);
    EXPECT_EQ(body["instructions"], "  untrimmed prompt ") << c.name;
    EXPECT_EQ(body["transcript"], "") << c.name;
    EXPECT_EQ(body.contains("selected_model"), c.selected) << c.name;
    ASSERT_EQ(body["messages"].size(), 1u) << c.name;
    EXPECT_EQ(AnswerFixture::text_of_message(body["messages"][0]), "hosted question") << c.name;
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM messages WHERE role = 'assistant' AND model = '" + c.model + "'"), 1);
    platform::replace_session({});
  }
}

TEST(AnswerTask, FailuresMapToTheirTexts) {
  Reply blank = chat_pieces({"  ", "\n"});
  Reply stalled = chat_pieces({"so far"});
  stalled.chunks.pop_back();
  stalled.stall = true;
  struct Case {
    std::string name;
    Reply reply;
    std::string error;
    std::string response;
  } cases[] = {
      {"401", Reply::json(401, R"({"error":{"message":"bad key"}})"), "登录已失效或模型暂不可用，请重新登录后重试", ""},
      {"429", Reply::json(429, R"({"error":{"message":"slow down"}})"), "当前请求较多，请稍后重试", ""},
      {"500", Reply::json(500, R"({"error":{"message":"boom"}})"),
       "回答请求失败，请检查所选模型服务与网络；已保留收到的内容", ""},
      {"white space", blank, "模型未返回回答，请尝试更换回答模型", "  \n"},
      {"stall", stalled, "回答超时，已保留收到的内容", "so far"},
  };
  for (const auto& c : cases) {
    AnswerFixture f;
    f.s->listen->answer->limits.reply_timeout = std::chrono::milliseconds(800);
    f.answer_with(c.reply);
    ASSERT_TRUE(f.send("q"));
    ASSERT_TRUE(f.settled("error")) << c.name;
    EXPECT_EQ(f.record().error, c.error) << c.name;
    EXPECT_EQ(f.record().response, c.response) << c.name;
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM messages WHERE role = 'assistant'"), 0) << c.name;
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM messages WHERE role = 'user'"), 1) << c.name;
  }
}

TEST(AnswerTask, RefusalsBeforeTheRequest) {
  {
    AnswerFixture f;
    f.app.configure([](config::Config& c) { c.providers.order.clear(); });
    ASSERT_TRUE(f.send("q"));
    ASSERT_TRUE(f.settled("error"));
    EXPECT_EQ(f.record().error, "请先在语音设置中选择可用的回答模型");
  }
  {
    AnswerFixture f;  // a server address without a token: no route at all
    platform::replace_session(testing::hosted_session("", "", f.llm.base_url()));
    ASSERT_TRUE(f.send("q"));
    ASSERT_TRUE(f.settled("error"));
    EXPECT_EQ(f.record().error, "请先在语音设置中选择可用的回答模型");
    platform::replace_session({});
  }
  {
    AnswerFixture f;  // the session row is deleted while the first answer streams
    f.latch.hold();
    ASSERT_TRUE(f.send("first"));
    ASSERT_TRUE(f.llm.wait_requests(1, std::chrono::seconds(10)));
    auto rt = f.runtime();
    ASSERT_TRUE(request_answer(*rt, "second", {}));
    f.app.exec("DELETE FROM sessions");
    f.latch.open();
    ASSERT_TRUE(testing::wait_until([&] { return f.record().question == "second" && !f.running(); }));
    EXPECT_EQ(f.record().error, "无法保存语音问题，或会话已被删除");
    EXPECT_EQ(f.chat_requests().size(), 1u);
  }
}

// A failed transcript read and a failed answer store do not change the
// outcome, but they are not silent.
TEST(AnswerTask, FailedReadAndStoreAreLogged) {
  AnswerFixture f;
  base::log::Capture logs;
  f.latch.hold();
  ASSERT_TRUE(f.send("q"));
  ASSERT_TRUE(f.llm.wait_requests(1, std::chrono::seconds(10)));
  f.app.exec("DELETE FROM sessions");
  f.latch.open();
  ASSERT_TRUE(f.settled("done"));
  EXPECT_TRUE(logs.contains("listen answer: the answer was not stored"));

  f.app.exec("DROP TABLE transcripts");
  ASSERT_TRUE(f.send("again"));  // a new session row for the next question
  ASSERT_TRUE(f.settled("done"));
  EXPECT_TRUE(logs.contains("listen answer: transcript read failed"));
  auto user = AnswerFixture::text_of_message(f.chat_requests().back()["messages"].back());
  EXPECT_TRUE(user.starts_with("<transcript_context>\n\n</transcript_context>"));
}

}  // namespace
}  // namespace nelvo::listen::answer
