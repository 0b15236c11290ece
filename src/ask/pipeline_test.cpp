#include "ask/pipeline.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "ask/screen_source.hpp"
#include "base/crypto.hpp"
#include "base/fs.hpp"
#include "base/log.hpp"
#include "support/ask_fixture.hpp"
#include "support/hosted_service.hpp"

namespace nelvo::ask {
namespace {

using nlohmann::json;
using OJ = nlohmann::ordered_json;
using testing::AskApp;
using testing::chat_stream;
using testing::RecordedRequest;
using testing::Reply;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

bool has(const std::string& body, const std::string& needle) { return body.find(needle) != std::string::npos; }

// The answers a compatible server gives: titles and digests apart from answers.
Reply answers(const RecordedRequest& r, const std::string& answer) {
  if (has(r.body, "Name this conversation")) return Reply::sse(chat_stream({"Greeting chat"}));
  if (has(r.body, "running digest")) return Reply::sse(chat_stream({"the digest"}));
  return Reply::sse(chat_stream({answer}));
}

std::vector<json> answer_requests(AskApp& t) {
  std::vector<json> out;
  for (auto& body : t.chat_requests()) {
    if (!has(body.dump(), "Name this conversation") && !has(body.dump(), "running digest")) out.push_back(body);
  }
  return out;
}

std::string jpeg_b64() { return base::crypto::base64_encode(testing::kJpeg); }

TEST(AskPipeline, SendStreamsTheAnswerAndStoresBothTurns) {
  AskApp t;
  t.llm.route("POST", "/v1/chat/completions", [](const RecordedRequest& r) {
    if (has(r.body, "Name this conversation")) return Reply::sse(chat_stream({"Greeting chat"}));
    return Reply::sse(chat_stream({"Hel", "lo"}, 7, 3));
  });
  EXPECT_EQ(t.send({{"text", "Hi there"}}).value(), true);
  ASSERT_TRUE(t.settle());

  EXPECT_EQ(t.ask_events(), (std::vector<std::string>{"ask:state loading", "ask:state streaming", "ask:chunk",
                                                      "ask:chunk", "ask:done", "ask:state idle"}));
  auto session = t.app.int_of("SELECT id FROM sessions WHERE type = 'ask'").value();
  auto loading = t.payloads("ask:state")[0];
  EXPECT_EQ(loading.dump(), R"({"state":"loading","session_id":)" + std::to_string(session) +
                                R"(,"run":1,"question":"Hi there","preset":null,"attempt":0,)"
                                R"("regenerate":false,"attachments":[]})");
  EXPECT_EQ(t.payloads("ask:chunk")[0], (OJ{{"text", "Hel"}, {"run", 1}}));
  EXPECT_EQ(t.payloads("ask:done")[0].dump(),
            (OJ{{"full", "Hello"},
                  {"provider", "compatible"},
                  {"model", "m1"},
                  {"usage", {{"input", 7}, {"output", 3}}},
                  {"session_id", session},
                  {"run", 1}})
                .dump());
  EXPECT_TRUE(t.app.services.called("windows::set_chat_open true"));

  auto rows = t.app.invoke("session_get", {{"id", session}}).value();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["role"], "user");
  EXPECT_EQ(rows[0]["content"], "Hi there");
  EXPECT_EQ(rows[1]["role"], "assistant");
  EXPECT_EQ(rows[1]["content"], "Hello");
  EXPECT_EQ(rows[1]["provider"], "compatible");
  EXPECT_EQ(rows[1]["model"], "m1");
  EXPECT_EQ(rows[1]["tokens_in"], 7);
  EXPECT_EQ(rows[1]["tokens_out"], 3);
  // One "sessions:changed" per stored turn, one for the title.
  EXPECT_EQ(t.app.shell.events_named("sessions:changed").size(), 3u);
  EXPECT_EQ(t.count("SELECT COUNT(*) FROM sessions WHERE title = 'Greeting chat'"), 1);

  auto request = answer_requests(t).at(0);
  ASSERT_EQ(request["messages"].size(), 2u);
  EXPECT_EQ(request["messages"][0]["role"], "system");
  EXPECT_TRUE(has(request["messages"][0]["content"].dump(), "Answer in English."));
  EXPECT_TRUE(has(request["messages"][1]["content"].dump(), "Hi there"));

  // The reply keeps the record's field order.
  auto runs = t.app.shell.invoke("bar", "ask_runs", OJ::object()).value();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].dump(), (OJ{{"session_id", session},
                                  {"run", 1},
                                  {"state", "idle"},
                                  {"question", "Hi there"},
                                  {"response", "Hello"},
                                  {"error", nullptr},
                                  {"attachments", json::array()},
                                  {"pending_tools", json::array()}})
                                .dump());
}

TEST(AskPipeline, LaterQuestionsCarryTheHistory) {
  AskApp t;
  t.llm.route("POST", "/v1/chat/completions", [](const RecordedRequest& r) { return answers(r, "A"); });
  ASSERT_TRUE(t.send({{"text", "first"}}).value());
  ASSERT_TRUE(t.settle());
  ASSERT_TRUE(t.send({{"text", "second"}}).value());
  ASSERT_TRUE(t.settle());
  auto second = answer_requests(t).at(1)["messages"];
  ASSERT_EQ(second.size(), 4u);
  EXPECT_TRUE(has(second[1]["content"].dump(), "first"));
  EXPECT_EQ(second[2]["role"], "assistant");
  EXPECT_TRUE(has(second[3]["content"].dump(), "second"));
  EXPECT_EQ(t.count("SELECT COUNT(*) FROM sessions"), 1);
  EXPECT_EQ(t.count("SELECT COUNT(*) FROM messages"), 4);
}

TEST(AskPipeline, RefusedSendsAreReportedAndKeptUntilASendIsAccepted) {
  struct Case {
    const char* name;
    json args;
    std::string message;
    bool needs_setup;
    bool no_providers;
  };
  json six = json::array();
  for (int i = 0; i < 6; ++i) six.push_back({{"name", "s.jpg"}, {"jpegBase64", jpeg_b64()}});
  const std::vector<Case> cases = {
      {"six images", {{"text", "q"}, {"attachments", six}}, "At most 5 images can be attached per send", false, false},
      {"not base64",
       {{"text", "q"}, {"attachments", {{{"name", "a.jpg"}, {"jpegBase64", "@@@@"}}}}},
       "Attachment \"a.jpg\" isn't valid base64",
       false,
       false},
      {"not a JPEG",
       {{"text", "q"}, {"attachments", {{{"name", "p.png"}, {"jpegBase64", base::crypto::base64_encode("\x89PNG")}}}}},
       "Attachment \"p.png\" isn't a JPEG image",
       false,
       false},
      {"no provider", {{"text", "q"}}, kNoProvider, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AskApp t;
    if (c.no_providers) t.app.configure([](config::Config& cfg) { cfg.providers.order.clear(); });
    EXPECT_EQ(t.send(c.args).value(), true);
    EXPECT_EQ(t.ask_events(), (std::vector<std::string>{"ask:state loading", "ask:error", "ask:state idle"}));
    EXPECT_FALSE(t.payloads("ask:state")[0].contains("session_id"));
    OJ error{{"message", c.message}, {"needs_setup", c.needs_setup}, {"run", 1}};
    EXPECT_EQ(t.payloads("ask:error")[0], error);
    EXPECT_EQ(t.payloads("ask:state")[1], (OJ{{"state", "idle"}, {"run", 1}}));
    EXPECT_EQ(t.count("SELECT COUNT(*) FROM sessions"), 0);
    EXPECT_TRUE(t.llm.requests().empty());
    auto runs = t.app.invoke("ask_runs").value();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0]["session_id"], nullptr);
    EXPECT_EQ(runs[0]["state"], "idle");
    EXPECT_EQ(runs[0]["error"].dump(), error.dump());

    // An accepted send drops it, so later answer views do not show it again.
    if (c.no_providers) t.app.configure([](config::Config& cfg) { cfg.providers.order = {"compatible"}; });
    t.answer_with(Reply::sse(chat_stream({"ok"})));
    EXPECT_EQ(t.send({{"text", "fine"}}).value(), true);
    ASSERT_TRUE(t.settle());
    runs = t.app.invoke("ask_runs").value();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0]["run"], 2);
    EXPECT_EQ(runs[0]["error"], nullptr);
  }
}

// A stream that sends its first piece and then holds the body open.
Reply stalled(const std::string& piece) {
  std::string body = chat_stream({piece});
  Reply r = Reply::sse(body.substr(0, body.find("\n\n") + 2));
  r.stall = true;
  return r;
}

TEST(AskPipeline, ASecondSendToABusySessionIsIgnoredWithoutEvents) {
  AskApp t;
  t.answer_with(stalled("Hel"));
  ASSERT_TRUE(t.send({{"text", "one"}}).value());
  ASSERT_TRUE(t.app.shell.wait_event("ask:chunk", 10s));
  const size_t before = t.app.shell.events().size();
  base::log::Capture logs;
  EXPECT_EQ(t.send({{"text", "two"}}).value(), false);
  EXPECT_TRUE(logs.contains("ask::send: session busy; ignoring send"));
  EXPECT_EQ(t.app.shell.events().size(), before);
  EXPECT_EQ(t.count("SELECT COUNT(*) FROM messages"), 1);
}

TEST(AskPipeline, StopMidStreamEndsWithIdleAndStoresNoAnswer) {
  AskApp t;
  t.answer_with(stalled("Hel"));
  ASSERT_TRUE(t.send({{"text", "one"}}).value());
  ASSERT_TRUE(t.app.shell.wait_event("ask:chunk", 10s));
  auto session = t.app.int_of("SELECT id FROM sessions").value();
  EXPECT_EQ(t.app.invoke("ask_stop", {{"sessionId", session}}).value(), nullptr);
  ASSERT_TRUE(t.settle());
  auto events = t.ask_events();
  EXPECT_EQ(events.back(), "ask:state idle");
  EXPECT_EQ(std::count(events.begin(), events.end(), "ask:state cancelled"), 0);
  EXPECT_EQ(t.payloads("ask:state").back(), (OJ{{"state", "idle"}, {"run", 1}, {"session_id", session}}));
  EXPECT_TRUE(t.payloads("ask:done").empty());
  EXPECT_TRUE(t.payloads("ask:error").empty());
  EXPECT_EQ(t.count("SELECT COUNT(*) FROM messages WHERE role = 'assistant'"), 0);
  EXPECT_EQ(t.count("SELECT COUNT(*) FROM messages WHERE role = 'user'"), 1);
  // The stopped run's entry is gone; a new send to the session starts at once.
  EXPECT_EQ(t.app.invoke("ask_runs").value(), json::array());
  t.answer_with(Reply::sse(chat_stream({"again"})));
  EXPECT_EQ(t.send({{"text", "two"}}).value(), true);
}

TEST(AskPipeline, DeletionMidStreamCancelsTheRunBeforeRemovingTheSession) {
  AskApp t;
  t.answer_with(stalled("Hel"));
  ASSERT_TRUE(t.send({{"text", "one"}}).value());
  ASSERT_TRUE(t.app.shell.wait_event("ask:chunk", 10s));
  auto session = t.app.int_of("SELECT id FROM sessions").value();
  EXPECT_EQ(t.app.invoke("session_delete", {{"id", session}}).value(), nullptr);
  // The idle was sent before the reply, and the run's guard was gone by then.
  EXPECT_EQ(t.ask_events().back(), "ask:state idle");
  EXPECT_EQ(t.state().session_lifecycle->active(session), 0u);
  ASSERT_TRUE(t.settle());
  EXPECT_EQ(t.ask_events().back(), "ask:state idle");
  EXPECT_EQ(t.count("SELECT COUNT(*) FROM messages"), 0);
  EXPECT_EQ(t.count("SELECT COUNT(*) FROM sessions"), 0);
}

TEST(AskPipeline, AFailingRouteGivesWayToTheNextOneAsARetry) {
  AskApp t;
  t.app.configure([](config::Config& c) {
    c.providers.order = {"compatible", "ollama"};
    c.providers.models["ollama"] = "llama3";
  });
  t.answer_with(Reply::json(500, R"({"error":{"message":"upstream down"}})"));
  t.llm.route("POST", "/api/chat",
              Reply::text(200, "application/x-ndjson",
                          "{\"message\":{\"content\":\"from ollama\"},\"done\":false}\n"
                          "{\"done\":true,\"prompt_eval_count\":3,\"eval_count\":2}\n"));
  ASSERT_TRUE(t.send({{"text", "q"}}).value());
  ASSERT_TRUE(t.settle());
  EXPECT_EQ(t.ask_events(), (std::vector<std::string>{"ask:state loading", "ask:state loading", "ask:state streaming",
                                                      "ask:chunk", "ask:done", "ask:state idle"}));
  EXPECT_EQ(t.payloads("ask:state")[1]["attempt"], 1);
  EXPECT_EQ(t.payloads("ask:done")[0]["provider"], "ollama");
  EXPECT_EQ(t.payloads("ask:done")[0]["model"], "llama3");
  EXPECT_EQ(t.count("SELECT COUNT(*) FROM messages WHERE role = 'assistant' AND provider = 'ollama'"), 1);
}

TEST(AskPipeline, TheLastRouteFailingReportsItsErrorAndStoresNoAnswer) {
  AskApp t;
  t.answer_with(Reply::json(500, R"({"error":{"message":"upstream down"}})"));
  ASSERT_TRUE(t.send({{"text", "q"}}).value());
  ASSERT_TRUE(t.settle());
  EXPECT_EQ(t.ask_events(), (std::vector<std::string>{"ask:state loading", "ask:error", "ask:state idle"}));
  auto error = t.payloads("ask:error")[0];
  EXPECT_EQ(error["message"], llm::error_text(llm::error_from_status(500, R"({"error":{"message":"upstream down"}})")));
  EXPECT_EQ(error["needs_setup"], false);
  EXPECT_EQ(t.count("SELECT COUNT(*) FROM messages WHERE role = 'assistant'"), 0);
  EXPECT_EQ(t.app.invoke("ask_runs").value()[0]["error"]["message"], error["message"]);
}

TEST(AskPipeline, AnImageRefusalIsAnsweredFromADescriptionOnTheSameRoute) {
  for (bool with_describer : {true, false}) {
    SCOPED_TRACE(with_describer);
    AskApp t;
    if (with_describer) {
      t.app.configure([](config::Config& c) {
        c.vision.provider = "compatible";
        c.vision.models["compatible"] = "vis";
      });
    }
    t.llm.route("POST", "/v1/chat/completions", [](const RecordedRequest& r) {
      json body = json::parse(r.body);
      if (body["model"] == "vis") return Reply::sse(chat_stream({"A cat on a mat"}));
      if (has(r.body, "image_url")) return Reply::json(400, R"({"error":{"message":"model does not support image input"}})");
      return answers(r, "It is a cat");
    });
    ASSERT_TRUE(t.send({{"text", "what is this"}, {"attachments", {{{"name", "c.jpg"}, {"jpegBase64", jpeg_b64()}}}}})
                    .value());
    ASSERT_TRUE(t.settle());
    if (!with_describer) {
      EXPECT_EQ(t.ask_events().back(), "ask:state idle");
      ASSERT_EQ(t.payloads("ask:error").size(), 1u);
      EXPECT_EQ(t.payloads("ask:error")[0]["message"], "model does not support image input");
      continue;
    }
    auto states = t.payloads("ask:state");
    // Loading, loading with the stored screenshot, the retry, streaming, idle.
    ASSERT_EQ(states.size(), 5u);
    EXPECT_EQ(states[1]["attachments"][0]["name"], "c.jpg");
    EXPECT_EQ(states[2]["attempt"], 1);
    EXPECT_EQ(t.payloads("ask:done")[0]["full"], "It is a cat");
    auto last = answer_requests(t).back();
    EXPECT_EQ(last["model"], "m1");
    EXPECT_FALSE(has(last.dump(), "image_url"));
    EXPECT_TRUE(has(last.dump(), "A cat on a mat"));
  }
}

TEST(AskPipeline, PresetsShapeTheRequestButTheQuestionIsStoredAsAsked) {
  AskApp t;
  t.llm.route("POST", "/v1/chat/completions", [](const RecordedRequest& r) { return answers(r, "ok"); });
  ASSERT_TRUE(t.send({{"text", "bonjour"}, {"presetId", "b:translate"}, {"presetLang", "German"}}).value());
  ASSERT_TRUE(t.settle());
  ASSERT_TRUE(t.send({{"text", "why"}, {"presetId", "b:concise"}}).value());
  ASSERT_TRUE(t.settle());
  base::log::Capture logs;
  ASSERT_TRUE(t.send({{"text", "plain"}, {"presetId", "u:gone"}}).value());
  ASSERT_TRUE(t.settle());
  EXPECT_TRUE(logs.contains("ask: preset u:gone unresolved — sending without"));

  auto requests = answer_requests(t);
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0]["messages"].back()["content"][0]["text"], "Translate the following into German:\n\nbonjour");
  EXPECT_TRUE(has(requests[1]["messages"][0]["content"].dump(), "Answer briefly"));
  EXPECT_EQ(requests[1]["messages"].back()["content"][0]["text"], "why");
  EXPECT_EQ(t.payloads("ask:state")[0]["preset"], "b:translate");
  EXPECT_EQ(t.count("SELECT COUNT(*) FROM messages WHERE content = 'bonjour' AND preset = 'b:translate'"), 1);
  EXPECT_EQ(t.count("SELECT COUNT(*) FROM messages WHERE content = 'plain' AND preset IS NULL"), 1);
}

TEST(AskPipeline, RegenerateReplacesTheLastAnswerWithoutANewQuestion) {
  AskApp t;
  std::string next = "A1";
  t.llm.route("POST", "/v1/chat/completions", [&](const RecordedRequest& r) { return answers(r, next); });
  ASSERT_TRUE(t.send({{"text", "Q1"}}).value());
  ASSERT_TRUE(t.settle());
  next = "A2";
  EXPECT_EQ(t.app.invoke("ask_retry").value(), nullptr);
  ASSERT_TRUE(t.settle());

  auto session = t.app.int_of("SELECT id FROM sessions").value();
  auto rows = t.app.invoke("session_get", {{"id", session}}).value();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["content"], "Q1");
  EXPECT_EQ(rows[1]["content"], "A2");
  auto retry = answer_requests(t).back()["messages"];
  ASSERT_EQ(retry.size(), 2u);  // the system message and the question, no old answer
  EXPECT_TRUE(has(retry[1]["content"].dump(), "Q1"));
  auto loading = t.payloads("ask:state");
  auto it = std::find_if(loading.begin(), loading.end(), [](const OJ& p) { return p["run"] == 2; });
  ASSERT_NE(it, loading.end());
  EXPECT_EQ((*it)["regenerate"], true);
  EXPECT_EQ((*it)["question"], "Q1");
}

TEST(AskPipeline, AFailedRegenerateKeepsTheEarlierAnswerAndItsDigest) {
  for (bool store_fails : {false, true}) {
    SCOPED_TRACE(store_fails ? "the new answer cannot be stored" : "the model fails");
    AskApp t;
    t.llm.route("POST", "/v1/chat/completions", [](const RecordedRequest& r) { return answers(r, "A1"); });
    ASSERT_TRUE(t.send({{"text", "Q1"}}).value());
    ASSERT_TRUE(t.settle());
    // A digest that took the answer in.
    t.app.exec("UPDATE sessions SET compact = 'old digest', compact_through = (SELECT MAX(id) FROM messages)");
    if (store_fails) {
      t.app.exec("CREATE TRIGGER no_answers BEFORE INSERT ON messages WHEN NEW.role = 'assistant'"
                 " BEGIN SELECT RAISE(ABORT, 'disk full'); END");
      t.llm.route("POST", "/v1/chat/completions", [](const RecordedRequest& r) { return answers(r, "A2"); });
    } else {
      t.answer_with(Reply::json(500, "down"));
    }
    base::log::Capture logs;
    EXPECT_EQ(t.app.invoke("ask_retry").value(), nullptr);
    ASSERT_TRUE(t.settle());
    EXPECT_EQ(t.count("SELECT COUNT(*) FROM messages WHERE content = 'A1'"), 1);
    EXPECT_EQ(t.count("SELECT COUNT(*) FROM messages WHERE role = 'assistant'"), 1);
    EXPECT_EQ(t.count("SELECT COUNT(*) FROM sessions WHERE compact = 'old digest'"), 1);
    EXPECT_EQ(t.payloads("ask:error").size(), 1u);
    EXPECT_EQ(logs.contains("ask: failed to persist assistant message: "), store_fails);
  }
}

// The answer still reaches the bar; one error for the run says it was not
// kept, after the answer (the bar has placed the run by then) and before the
// idle after which the bar ignores the run.
TEST(AskPipeline, ATurnThatCannotBeStoredIsReportedAfterTheAnswer) {
  struct Case {
    const char* name;
    const char* refused;  // the trigger's condition
    bool regenerate;
    const char* log;
    std::vector<std::string> kept;
  };
  const std::vector<Case> cases = {
      {"the answer", "NEW.role = 'assistant'", false, "ask: failed to persist assistant message: ", {"Q1"}},
      {"the question", "NEW.role = 'user'", false, "ask: failed to persist user message: ", {"A2"}},
      {"both turns", "1", false, "ask: failed to persist assistant message: ", {}},
      {"a regenerated answer", "NEW.role = 'assistant'", true, "ask: failed to persist assistant message: ", {"Q1", "A1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AskApp t;
    t.llm.route("POST", "/v1/chat/completions", [](const RecordedRequest& r) { return answers(r, "A1"); });
    if (c.regenerate) {
      ASSERT_TRUE(t.send({{"text", "Q1"}}).value());
      ASSERT_TRUE(t.settle());
      t.app.shell.clear_events();
    }
    t.app.exec(std::string("CREATE TRIGGER refused BEFORE INSERT ON messages WHEN ") + c.refused +
               " BEGIN SELECT RAISE(ABORT, 'disk full'); END");
    t.llm.route("POST", "/v1/chat/completions", [](const RecordedRequest& r) { return answers(r, "A2"); });
    base::log::Capture logs;
    if (c.regenerate) {
      EXPECT_EQ(t.app.invoke("ask_retry").value(), nullptr);
    } else {
      ASSERT_TRUE(t.send({{"text", "Q1"}}).value());
    }
    ASSERT_TRUE(t.settle());

    EXPECT_TRUE(logs.contains(c.log));
    EXPECT_EQ(t.ask_events(), (std::vector<std::string>{"ask:state loading", "ask:state streaming", "ask:chunk",
                                                        "ask:done", "ask:error", "ask:state idle"}));
    const int64_t session = t.app.int_of("SELECT id FROM sessions").value();
    const int run = c.regenerate ? 2 : 1;
    EXPECT_EQ(t.payloads("ask:done")[0]["full"], "A2");
    EXPECT_EQ(t.payloads("ask:error")[0],
              (OJ{{"message", kAnswerNotSaved}, {"needs_setup", false}, {"session_id", session}, {"run", run}}));
    std::vector<std::string> kept;
    auto rows = t.app.invoke("session_get", {{"id", session}}).value();
    for (const auto& row : rows) kept.push_back(row["content"]);
    EXPECT_EQ(kept, c.kept);
    // A bar that opens later restores the answer with the error.
    auto runs = t.app.invoke("ask_runs").value();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0]["response"], "A2");
    EXPECT_EQ(runs[0]["error"], (json{{"message", kAnswerNotSaved}, {"needs_setup", false}}));
  }
}

class FakeScreen : public ScreenSource {
 public:
  std::optional<std::string> screenshot_jpeg(const base::CancellationToken&) override { return testing::kJpeg; }
};

TEST(AskPipeline, ScreenshotsAreStoredAfterTheUploadsAndSentAsImages) {
  AskApp t;
  t.state().screen_source = std::make_shared<FakeScreen>();
  t.llm.route("POST", "/v1/chat/completions", [](const RecordedRequest& r) { return answers(r, "seen"); });
  ASSERT_TRUE(t.send({{"text", "look"}, {"withScreen", true}, {"attachments", {{{"name", "up.jpg"}, {"jpegBase64", jpeg_b64()}}}}})
                  .value());
  ASSERT_TRUE(t.settle());
  auto stored = t.payloads("ask:state")[1]["attachments"];
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0]["name"], "up.jpg");
  EXPECT_EQ(stored[1]["name"], "screenshot.jpg");
  EXPECT_EQ(stored[1]["position"], 1);
  for (const auto& a : stored) {
    fs::path p = a["path"].get<std::string>();
    EXPECT_EQ(p.parent_path(), t.state().account_dir / "attachments");
    EXPECT_EQ(fs::status(p).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  }
  auto content = answer_requests(t).at(0)["messages"].back()["content"];
  EXPECT_EQ(std::count_if(content.begin(), content.end(), [](const json& p) { return p["type"] == "image_url"; }), 2);

  // Without a screen source the question goes without one.
  t.state().screen_source = nullptr;
  base::log::Capture logs;
  ASSERT_TRUE(t.send({{"text", "again"}, {"withScreen", true}}).value());
  ASSERT_TRUE(t.settle());
  EXPECT_TRUE(logs.contains("ask: screen capture is not available; asking without a screenshot"));
  EXPECT_EQ(t.count("SELECT COUNT(*) FROM message_attachments"), 2);
  EXPECT_EQ(t.payloads("ask:done").size(), 2u);
}

TEST(AskPipeline, AttachmentsThatCannotBeStoredFailTheRunAndLeaveNoFiles) {
  AskApp t;
  // A file where the folder should be.
  ASSERT_TRUE(base::write_atomic(t.state().account_dir / "attachments", "x"));
  t.answer_with(Reply::sse(chat_stream({"never"})));
  ASSERT_TRUE(t.send({{"text", "look"}, {"attachments", {{{"name", "up.jpg"}, {"jpegBase64", jpeg_b64()}}}}}).value());
  ASSERT_TRUE(t.settle());
  EXPECT_EQ(t.ask_events(), (std::vector<std::string>{"ask:state loading", "ask:error", "ask:state idle"}));
  EXPECT_TRUE(t.payloads("ask:error")[0].contains("session_id"));
  EXPECT_EQ(t.count("SELECT COUNT(*) FROM message_attachments"), 0);
  EXPECT_EQ(t.count("SELECT COUNT(*) FROM messages WHERE role = 'user'"), 1);
  EXPECT_TRUE(t.llm.requests().empty());
}

TEST(AskPipeline, TurnsPastTheHistoryWindowAreFoldedIntoTheDigest) {
  AskApp t;
  t.llm.route("POST", "/v1/chat/completions", [](const RecordedRequest& r) { return answers(r, "A"); });
  ASSERT_TRUE(t.send({{"text", "q0"}}).value());
  ASSERT_TRUE(t.settle());
  auto session = t.app.int_of("SELECT id FROM sessions").value();
  // Twelve more stored turns: fourteen in all, two past the window of twelve.
  for (int i = 1; i <= 12; ++i) {
    t.app.exec("INSERT INTO messages (session_id, role, content, ts) VALUES (" + std::to_string(session) + ", '" +
               (i % 2 ? "user" : "assistant") + "', 'turn " + std::to_string(i) + "', (SELECT MAX(ts) FROM messages))");
  }
  ASSERT_TRUE(t.send({{"text", "q-last"}}).value());
  ASSERT_TRUE(t.settle());
  // Sixteen stored now: the oldest twelve went into the digest.
  EXPECT_EQ(t.count("SELECT COUNT(*) FROM sessions WHERE compact = 'the digest'"), 1);
  auto through = t.app.int_of("SELECT compact_through FROM sessions").value();
  EXPECT_EQ(through, t.app.int_of("SELECT id FROM messages ORDER BY ts, id LIMIT 1 OFFSET 11").value());

  ASSERT_TRUE(t.send({{"text", "after"}}).value());
  ASSERT_TRUE(t.settle());
  auto last = answer_requests(t).back()["messages"];
  EXPECT_TRUE(has(last[0]["content"].dump(), "Digest of the earlier conversation:\\nthe digest"));
  // The window starts after the digest: four stored turns, then the question.
  EXPECT_EQ(last.size(), 1u + 4u + 1u);
}

TEST(AskPipeline, TheHostedRouteIsNeverAskedToCompact) {
  AskApp t;
  testing::HostedService service;
  service.set("POST", "/v1/assist/written", testing::ServiceReply(200, chat_stream({"A"}), "text/event-stream"));
  platform::replace_session(testing::hosted_session("tok", "", service.base(), "model-a"));
  // Seven questions and answers: two past the history window.
  for (int i = 0; i < 7; ++i) {
    ASSERT_TRUE(t.send({{"text", "q" + std::to_string(i)}}).value());
    ASSERT_TRUE(t.settle());
  }
  EXPECT_EQ(t.count("SELECT COUNT(*) FROM messages"), 14);
  auto asked = service.requests_to("POST", "/v1/assist/written");
  EXPECT_EQ(asked.size(), 7u);
  for (const auto& r : asked) EXPECT_FALSE(has(r.body, "running digest")) << r.body;
  EXPECT_EQ(t.count("SELECT COUNT(*) FROM sessions WHERE compact IS NULL"), 1);
  EXPECT_TRUE(t.llm.requests().empty());
}

TEST(AskPipeline, TheRunTableKeepsOnlyLiveRunsAndTheOpenSessionsLast) {
  AskApp t;
  t.llm.route("POST", "/v1/chat/completions", [](const RecordedRequest& r) {
    if (has(r.body, "held question")) return stalled("Hel");
    return answers(r, "A");
  });
  ASSERT_TRUE(t.send({{"text", "held question"}}).value());
  ASSERT_TRUE(t.app.shell.wait_event("ask:chunk", 10s));
  const int64_t held = t.app.int_of("SELECT id FROM sessions").value();
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(t.app.invoke("session_end_active", {{"kind", "ask"}}));
    t.app.shell.clear_events();
    ASSERT_TRUE(t.send({{"text", "q" + std::to_string(i)}}).value());
    ASSERT_TRUE(t.app.shell.wait_event("ask:done", 10s)) << i;
  }
  EXPECT_EQ(t.count("SELECT COUNT(*) FROM sessions"), 101);
  // A run that still streams is never dropped.
  auto runs = t.app.invoke("ask_runs").value();
  auto live = std::find_if(runs.begin(), runs.end(), [&](const json& r) { return r["session_id"] == held; });
  ASSERT_NE(live, runs.end()) << runs.dump();
  EXPECT_EQ((*live)["state"], "streaming");

  // Once it ends too, only the open session's last run is left for the bar.
  t.llm.release();
  ASSERT_TRUE(t.settle());
  runs = t.app.invoke("ask_runs").value();
  ASSERT_EQ(runs.size(), 1u) << runs.size();
  EXPECT_EQ(runs[0]["session_id"], t.app.int_of("SELECT MAX(id) FROM sessions").value());
  EXPECT_EQ(runs[0]["state"], "idle");
  EXPECT_EQ(runs[0]["question"], "q99");
  EXPECT_EQ(runs[0]["response"], "A");
}

// Tool calls and approvals.
struct ToolApp : AskApp {
  std::shared_ptr<testing::FakeToolHost> tools = std::make_shared<testing::FakeToolHost>();
  ToolApp() {
    state().ask_tools = tools;
    llm.route("POST", "/v1/chat/completions", [](const RecordedRequest& r) {
      if (has(r.body, "Name this conversation")) return Reply::sse(chat_stream({"t"}));
      if (has(r.body, "\"role\":\"tool\"")) return Reply::sse(chat_stream({"done"}));
      return Reply::sse(testing::tool_call_stream("call-1", "read_clipboard", "{\"x\":1}"));
    });
  }
};

TEST(AskPipeline, ToolCallsWaitForTheUsersDecision) {
  struct Case {
    const char* decision;
    size_t runs;
    bool granted_after;
    const char* result;
  };
  for (const Case& c : {Case{"allow_once", 1, false, "result of read_clipboard"},
                        Case{"always", 1, true, "result of read_clipboard"},
                        Case{"deny", 0, false, kToolDenied}}) {
    SCOPED_TRACE(c.decision);
    ToolApp t;
    ASSERT_TRUE(t.send({{"text", "paste"}}).value());
    auto asked = t.app.shell.wait_event("ask:tool", 10s);
    ASSERT_TRUE(asked);
    EXPECT_EQ(asked->payload.dump(), (OJ{{"call_id", "call-1"},
                                           {"tool", "read_clipboard"},
                                           {"summary", "read_clipboard\n{\n  \"x\": 1\n}"},
                                           {"run", 1}})
                                         .dump());
    auto runs = t.app.invoke("ask_runs").value();
    EXPECT_EQ(runs[0]["pending_tools"],
              (json::array({{{"call_id", "call-1"}, {"tool", "read_clipboard"}, {"summary", "read_clipboard\n{\n  \"x\": 1\n}"}}})));
    EXPECT_EQ(t.app.invoke("ask_tool_respond", {{"run", 1}, {"callId", "call-1"}, {"decision", c.decision}}).value(),
              nullptr);
    ASSERT_TRUE(t.settle());
    EXPECT_EQ(t.tools->calls.size(), c.runs);
    EXPECT_EQ(t.tools->granted("read_clipboard"), c.granted_after);
    EXPECT_EQ(t.payloads("ask:done").at(0)["full"], "done");
    auto second = answer_requests(t).at(1).dump();
    EXPECT_TRUE(has(second, c.result)) << second;
    EXPECT_EQ(t.app.invoke("ask_runs").value()[0]["pending_tools"], json::array());
  }
}

TEST(AskPipeline, EveryPieceReachesTheBarAsAChunkOfItsOwnAcrossToolTurns) {
  ToolApp t;
  t.tools->grant("read_clipboard");
  // Text before the call, then pieces that shrink and carry multi-byte text.
  const std::vector<std::string> first = {"Let me read the clipboard: "};
  const std::vector<std::string> second = {"it says", " 世界", "!"};
  t.llm.route("POST", "/v1/chat/completions", [&](const RecordedRequest& r) {
    if (has(r.body, "Name this conversation")) return Reply::sse(chat_stream({"t"}));
    if (has(r.body, "\"role\":\"tool\"")) return Reply::sse(chat_stream(second));
    std::string text = chat_stream(first);
    text.resize(text.find("data: {\"choices\":[],"));
    return Reply::sse(text + testing::tool_call_stream("call-1", "read_clipboard", "{}"));
  });
  ASSERT_TRUE(t.send({{"text", "paste"}}).value());
  ASSERT_TRUE(t.settle());

  EXPECT_EQ(t.ask_events(),
            (std::vector<std::string>{"ask:state loading", "ask:state streaming", "ask:chunk", "ask:chunk", "ask:chunk",
                                      "ask:chunk", "ask:done", "ask:state idle"}));
  const int64_t session = t.app.int_of("SELECT id FROM sessions WHERE type = 'ask'").value();
  EXPECT_EQ(t.payloads("ask:state")[1].dump(),
            R"({"state":"streaming","session_id":)" + std::to_string(session) + R"(,"run":1})");
  std::vector<std::string> chunks;
  std::string full;
  for (const auto& p : t.payloads("ask:chunk")) {
    EXPECT_EQ(p.size(), 2u) << p.dump();
    EXPECT_EQ(p["run"], 1) << p.dump();
    chunks.push_back(p.value("text", ""));
  }
  std::vector<std::string> pieces = first;
  pieces.insert(pieces.end(), second.begin(), second.end());
  for (const auto& piece : pieces) full += piece;
  EXPECT_EQ(chunks, pieces);
  EXPECT_EQ(t.payloads("ask:done").at(0)["full"], full);
  EXPECT_EQ(t.app.invoke("ask_runs").value().at(0)["response"], full);
  EXPECT_EQ(t.count("SELECT COUNT(*) FROM messages WHERE role = 'assistant' AND content = '" + full + "'"), 1);
}

TEST(AskPipeline, AStopWhileAToolCallWaitsDropsTheApproval) {
  ToolApp t;
  ASSERT_TRUE(t.send({{"text", "paste"}}).value());
  ASSERT_TRUE(t.app.shell.wait_event("ask:tool", 10s));
  auto session = t.app.int_of("SELECT id FROM sessions").value();
  ASSERT_TRUE(t.app.invoke("ask_stop", {{"sessionId", session}}));
  ASSERT_TRUE(t.settle());
  EXPECT_TRUE(t.tools->calls.empty());
  EXPECT_EQ(t.ask_events().back(), "ask:state idle");
  EXPECT_EQ(t.app.invoke("ask_runs").value(), json::array());
  EXPECT_EQ(t.count("SELECT COUNT(*) FROM messages WHERE role = 'assistant'"), 0);
}

TEST(AskPipeline, TheToolBudgetEndsWithOneLastTurnThatForbidsCalls) {
  for (bool obeys : {false, true}) {
    SCOPED_TRACE(obeys ? "the last turn answers" : "the model keeps calling");
    ToolApp t;
    t.tools->grant("read_clipboard");
    t.llm.route("POST", "/v1/chat/completions", [obeys](const RecordedRequest& r) {
      if (has(r.body, "Name this conversation")) return Reply::sse(chat_stream({"t"}));
      if (obeys && has(r.body, "\"tool_choice\":\"none\"")) return Reply::sse(chat_stream({"summed up"}));
      return Reply::sse(testing::tool_call_stream("call-n", "read_clipboard", "{}"));
    });
    ASSERT_TRUE(t.send({{"text", "loop"}}).value());
    ASSERT_TRUE(t.settle());
    EXPECT_EQ(t.tools->calls.size(), static_cast<size_t>(kToolSteps));
    auto requests = answer_requests(t);
    ASSERT_EQ(requests.size(), static_cast<size_t>(kToolSteps) + 2);
    // Only the last request forbids calls, and it still declares the tools.
    for (size_t i = 0; i + 1 < requests.size(); ++i) EXPECT_FALSE(requests[i].contains("tool_choice")) << i;
    EXPECT_EQ(requests.back()["tool_choice"], "none");
    EXPECT_EQ(requests.back()["tools"], requests.front()["tools"]);
    EXPECT_TRUE(has(requests.back().dump(), kBudgetExhausted));
    EXPECT_FALSE(has(requests[kToolSteps].dump(), kBudgetExhausted));
    EXPECT_TRUE(t.payloads("ask:tool").empty());
    EXPECT_EQ(t.ask_events().back(), "ask:state idle");
    if (obeys) {
      EXPECT_EQ(t.payloads("ask:done").at(0)["full"], "summed up");
      EXPECT_EQ(t.count("SELECT COUNT(*) FROM messages WHERE role = 'assistant' AND content = 'summed up'"), 1);
    } else {
      EXPECT_TRUE(t.payloads("ask:done").empty());
      ASSERT_EQ(t.payloads("ask:error").size(), 1u);
      EXPECT_EQ(t.payloads("ask:error")[0]["message"], kBudgetExhausted);
      EXPECT_EQ(t.count("SELECT COUNT(*) FROM messages WHERE role = 'assistant'"), 0);
    }
  }
}

TEST(AskPipeline, AModelWithoutToolsIsAskedAgainWithoutThem) {
  ToolApp t;
  t.llm.route("POST", "/v1/chat/completions", [](const RecordedRequest& r) {
    if (has(r.body, "Name this conversation")) return Reply::sse(chat_stream({"t"}));
    if (has(r.body, "\"tools\"")) return Reply::json(400, R"({"error":{"message":"This model does not support tools"}})");
    return Reply::sse(chat_stream({"plain answer"}));
  });
  ASSERT_TRUE(t.send({{"text", "hi"}}).value());
  ASSERT_TRUE(t.settle());
  EXPECT_EQ(t.payloads("ask:state")[1]["attempt"], 1);
  EXPECT_EQ(t.payloads("ask:done").at(0)["full"], "plain answer");
  EXPECT_EQ(t.tools->syncs, 1);
}

// Memory extraction after the answer.
struct MemoryApp : AskApp {
  testing::LoopbackServer memory_server;
  MemoryApp() {
    state().provider_bases.ollama = memory_server.base_url();
    app.configure([](config::Config& c) {
      c.memory.enabled = true;
      c.memory.provider = "ollama";
      c.memory.model = " mem ";
    });
    llm.route("POST", "/v1/chat/completions", [](const RecordedRequest& r) { return answers(r, "noted"); });
    std::string facts = R"([{"category":"identity","attribute":"name","value":"Ada","confidence":0.9,"basis":"explicit"},)"
                        R"({"category":"work","attribute":"guess","value":"maybe","confidence":0.2,"basis":"inferred"}])";
    memory_server.route("POST", "/api/chat",
                        Reply::text(200, "application/x-ndjson",
                                    json{{"message", {{"content", facts}}}, {"done", true}}.dump() + "\n"));
  }
  ~MemoryApp() { memory_server.release(); }
};

TEST(AskPipeline, FactsFromTheQuestionAreRemembered) {
  MemoryApp t;
  ASSERT_TRUE(t.send({{"text", "I am Ada"}}).value());
  ASSERT_TRUE(t.settle());
  auto facts = t.app.invoke("memory_list").value();
  ASSERT_EQ(facts.size(), 1u);
  EXPECT_EQ(facts[0]["value"], "Ada");
  EXPECT_EQ(facts[0]["source"], "automatic");
  EXPECT_EQ(facts[0]["source_session_id"], t.app.int_of("SELECT id FROM sessions").value());
  EXPECT_EQ(facts[0]["source_message_id"], t.app.int_of("SELECT id FROM messages WHERE role = 'user'").value());
  EXPECT_EQ(t.app.shell.events_named("memory:changed").size(), 1u);
  auto request = json::parse(t.memory_server.requests().at(0).body);
  EXPECT_EQ(request["model"], "mem");
  EXPECT_TRUE(has(request.dump(), "I am Ada"));
  // The profile reaches the next question.
  ASSERT_TRUE(t.send({{"text", "who am I"}}).value());
  ASSERT_TRUE(t.settle());
  EXPECT_TRUE(has(answer_requests(t).back()["messages"][0]["content"].dump(), "identity/name: Ada"));
}

TEST(AskPipeline, ExtractionDoesNothingOnceMemoryWasSwitchedOff) {
  MemoryApp t;
  std::unique_lock held(*t.state().background_lock_a);
  ASSERT_TRUE(t.send({{"text", "I am Ada"}}).value());
  ASSERT_TRUE(t.app.shell.wait_event("ask:done", 10s));
  t.app.configure([](config::Config& c) { c.memory.enabled = false; });
  held.unlock();
  ASSERT_TRUE(t.settle());
  EXPECT_TRUE(t.memory_server.requests().empty());
  EXPECT_TRUE(t.app.shell.events_named("memory:changed").empty());
  EXPECT_EQ(t.count("SELECT COUNT(*) FROM memories"), 0);
}

TEST(AskPipeline, AQuestionFromAMeetingUsesItsOwnSessionAndContext) {
  AskApp t;
  t.llm.route("POST", "/v1/chat/completions", [](const RecordedRequest& r) { return answers(r, "A"); });
  t.app.exec(
      "INSERT INTO sessions (id, type, session_token, started_at, last_active_at) VALUES (50, 'listen', 'L', 1, 1);"
      "INSERT INTO transcripts (session_id, speaker, content, ts) VALUES (50, 'them', 'budget is 4k', 2);");
  ASSERT_TRUE(t.send({{"text", "plain"}}).value());
  ASSERT_TRUE(t.settle());
  ASSERT_TRUE(t.send({{"text", "from meeting"}, {"listenId", 50}}).value());
  ASSERT_TRUE(t.settle());
  EXPECT_EQ(t.count("SELECT COUNT(*) FROM sessions WHERE type = 'ask' AND listen_id = 50 AND ended_at IS NULL"), 1);
  EXPECT_EQ(t.count("SELECT COUNT(*) FROM sessions WHERE type = 'ask' AND session_token IS NOT NULL"), 2);
  EXPECT_TRUE(has(answer_requests(t).back()["messages"][0]["content"].dump(), "them: budget is 4k"));
  // A regenerate stays in the meeting's session, with its context.
  ASSERT_EQ(t.app.invoke("ask_retry").value(), nullptr);
  ASSERT_TRUE(t.settle());
  EXPECT_TRUE(has(answer_requests(t).back()["messages"][0]["content"].dump(), "them: budget is 4k"));
  EXPECT_EQ(t.count("SELECT COUNT(*) FROM messages m JOIN sessions s ON s.id = m.session_id WHERE s.listen_id = 50"), 2);
  // Without a meeting, the meeting's ask session ends and a fresh one answers.
  ASSERT_TRUE(t.send({{"text", "plain again"}}).value());
  ASSERT_TRUE(t.settle());
  EXPECT_EQ(t.count("SELECT COUNT(*) FROM sessions WHERE listen_id = 50 AND ended_at IS NOT NULL"), 1);
  EXPECT_EQ(t.count("SELECT COUNT(*) FROM sessions WHERE type = 'ask' AND listen_id IS NULL"), 1);
  EXPECT_FALSE(has(answer_requests(t).back().dump(), "budget is 4k"));
}

}  // namespace
}  // namespace nelvo::ask
