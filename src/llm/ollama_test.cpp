#include "llm/ollama.hpp"

#include <gtest/gtest.h>

#include "support/http_server.hpp"
#include "support/llm_turn.hpp"

namespace nelvo::llm::ollama {
namespace {

const std::string kJpeg = "\xFF\xD8jpeg";
const std::string kB64 = "/9hqcGVn";

TEST(LlmOllama, RequestBodyMessages) {
  json body = request_body("llama3", {
      {ChatRole::User, {TextPart{"a"}, TextPart{"b"}, ImagePart{kJpeg}}},
      {ChatRole::Assistant, {ToolCall{"c1", "f", json{{"x", 1}}}}},
      {ChatRole::Tool, {ToolResultPart{"c1", "shot", "c", kJpeg, false}, ToolResultPart{"c2", "g", "d", std::nullopt, true}, TextPart{"t"}}},
      {ChatRole::Tool, {ToolResultPart{"c3", "h", "", kJpeg, false}}},
      {ChatRole::Tool, {ToolResultPart{"c4", "h", "plain", std::nullopt, false}}},
  }, {{"f", "d", json::object()}});
  json expected = json::parse(R"([
    {"role":"user","content":"ab","images":["/9hqcGVn"]},
    {"role":"assistant","content":"","tool_calls":[{"id":"c1","function":{"name":"f","arguments":{"x":1}}}]},
    {"role":"tool","tool_name":"shot","tool_call_id":"c1","content":"c\n[image attached in the following message]"},
    {"role":"tool","tool_name":"g","tool_call_id":"c2","content":"ERROR: d"},
    {"role":"user","content":"[tool shot image follows]\nt","images":["/9hqcGVn"]},
    {"role":"tool","tool_name":"h","tool_call_id":"c3","content":"[image attached in the following message]"},
    {"role":"user","content":"[tool h image follows]","images":["/9hqcGVn"]},
    {"role":"tool","tool_name":"h","tool_call_id":"c4","content":"plain"}])");
  EXPECT_EQ(body["messages"], expected);
  EXPECT_EQ(body["tools"][0], json::parse(R"({"type":"function","function":{"name":"f","description":"d","parameters":{}}})"));
  EXPECT_EQ(body["stream"], true);
}

TEST(LlmOllama, SplitterAndLineTable) {
  std::string pending = "{\"a\":1}\r\n{\"b\":\xC3";
  EXPECT_EQ(split_lines(pending), (std::vector<std::string>{"{\"a\":1}"}));
  EXPECT_EQ(pending, "{\"b\":\xC3");
  pending += "\xA9}\n";
  EXPECT_EQ(split_lines(pending), (std::vector<std::string>{"{\"b\":é}"}));

  EXPECT_FALSE(parse_line("   ")->text);
  EXPECT_FALSE(parse_line(R"({"message":{"content":""}})")->text);
  auto last = parse_line(R"({"done":true,"prompt_eval_count":10,"eval_count":4})");
  EXPECT_EQ(last->usage_input, 10u);
  EXPECT_EQ(last->usage_output, 4u);
  EXPECT_FALSE(parse_line(R"({"message":{"content":"x"}})")->usage_input);
  EXPECT_EQ(error_text(parse_line(R"({"error":"model 'x' not found"})").error()), "http 0: model 'x' not found");
  EXPECT_TRUE(parse_line("nope").error().message.starts_with("ollama: malformed stream json: "));

  auto calls = parse_tool_calls(json::parse(R"([{"function":{"name":"a","arguments":"{\"k\":2}"}},
      {"function":{"name":"f","arguments":"bad"}}, {"function":{"arguments":{}}}, {"id":"z","function":{"name":"g","arguments":{"m":1}}}])"));
  EXPECT_EQ(calls, (std::vector<ToolCall>{{"ollama-a-0", "a", json{{"k", 2}}}, {"ollama-f-1", "f", json::object()},
                                          {"z", "g", json{{"m", 1}}}}));
}

TEST(LlmOllama, StreamsNdjsonFromFixtureWithoutSendingTheKey) {
  testing::LoopbackServer server;
  testing::Reply r = testing::Reply::sse(
      "{\"message\":{\"role\":\"assistant\",\"content\":\"Hé\"}}\n"
      "{\"message\":{\"role\":\"assistant\",\"content\":\"\",\"tool_calls\":[{\"function\":{\"name\":\"f\",\"arguments\":{\"q\":1}}}]}}\n"
      "{\"message\":{\"content\":\"!\"},\"done\":true,\"prompt_eval_count\":9,\"eval_count\":2}", 3);
  r.content_type = "application/x-ndjson";
  server.route("POST", "/api/chat", r);
  server.route("GET", "/api/tags", testing::Reply::json(200, "{\"models\":[]}"));
  OllamaProvider p;
  p.model = "llama3";
  p.api_key = "never-sent";
  p.client = testing::plain_test_client();
  p.server = server.base_url();
  auto turn = testing::run_turn(p, {ChatMessage::text(ChatRole::User, "hi")});
  ASSERT_TRUE(turn.result.has_value()) << error_text(turn.result.error());
  EXPECT_EQ(turn.result->text, "Hé!");
  EXPECT_EQ(turn.result->tool_calls, (std::vector<ToolCall>{{"ollama-f-0", "f", json{{"q", 1}}}}));
  EXPECT_EQ(turn.result->usage, (TokenUsage{9, 2}));
  EXPECT_TRUE(p.validate(base::never_cancelled()).has_value());
  for (const auto& req : server.requests()) {
    EXPECT_FALSE(req.header("authorization").has_value());
    EXPECT_EQ(req.body.find("never-sent"), std::string::npos);
  }

  server.route("POST", "/api/chat", testing::Reply::json(404, "{\"error\":\"model \\\"llama3\\\" not found\"}"));
  EXPECT_EQ(error_text(testing::run_turn(p, {}).result.error()), "http 404: {\"error\":\"model \\\"llama3\\\" not found\"}");

  OllamaProvider down = p;
  down.server = "http://127.0.0.1:1";
  EXPECT_EQ(testing::run_turn(down, {}).result.error().kind, LlmError::Kind::Network);
}

}  // namespace
}  // namespace nelvo::llm::ollama
