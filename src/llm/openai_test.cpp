#include "llm/openai.hpp"

#include <gtest/gtest.h>

#include "support/http_server.hpp"
#include "support/llm_turn.hpp"

namespace nelvo::llm::openai {
namespace {

const std::string kJpeg = "\xFF\xD8jpeg";

std::vector<ChatMessage> tool_conversation() {
  return {
      ChatMessage::text(ChatRole::System, "sys"),
      {ChatRole::User, {TextPart{"look"}, ImagePart{kJpeg}}},
      {ChatRole::Assistant,
       {TextPart{"checking"}, ToolCall{"c1", "a", json{{"x", 1}}}, ToolCall{"c2", "shot", json::object()}}},
      {ChatRole::Tool, {ToolResultPart{"c1", "a", "one", std::nullopt, false}, ToolResultPart{"c2", "shot", "two", kJpeg, false}}},
      ChatMessage::text(ChatRole::User, "next"),
  };
}

std::vector<std::string> roles(const json& list, const char* key = "role") {
  std::vector<std::string> out;
  for (const auto& m : list) out.push_back(m.value(key, m.value("type", "")));
  return out;
}

TEST(LlmOpenai, ChatCompletionsBodyOrdersToolImagesAfterResults) {
  json body = chat_completions_body("m", tool_conversation(), {{"f", "does f", json{{"type", "object"}}}});
  EXPECT_EQ(body["stream"], true);
  EXPECT_EQ(body["stream_options"], json({{"include_usage", true}}));
  EXPECT_EQ(body["temperature"], 0.7);
  EXPECT_EQ(body["max_tokens"], 2048);
  const json& msgs = body["messages"];
  EXPECT_EQ(roles(msgs), (std::vector<std::string>{"system", "user", "assistant", "tool", "tool", "user", "user"}));
  EXPECT_EQ(msgs[0]["content"], json::parse(R"([{"type":"text","text":"sys"}])"));
  EXPECT_EQ(msgs[1]["content"][1]["image_url"]["url"], "data:image/jpeg;base64,/9hqcGVn");
  EXPECT_EQ(msgs[2]["content"], "checking");
  EXPECT_EQ(msgs[2]["tool_calls"][0], json::parse(R"({"id":"c1","type":"function","function":{"name":"a","arguments":"{\"x\":1}"}})"));
  EXPECT_EQ(msgs[3], json::parse(R"({"role":"tool","tool_call_id":"c1","content":"one"})"));
  EXPECT_EQ(msgs[5]["content"][0]["text"], "[tool shot image follows]");
  EXPECT_EQ(msgs[6]["content"][0]["text"], "next");
  EXPECT_EQ(body["tools"][0], json::parse(R"({"type":"function","function":{"name":"f","description":"does f","parameters":{"type":"object"}}})"));

  json only_calls = chat_completions_body("m", {{ChatRole::Assistant, {ToolCall{"c", "f", json::object()}}}}, {});
  EXPECT_TRUE(only_calls["messages"][0]["content"].is_null());
  EXPECT_FALSE(only_calls.contains("tools"));

  // Two tool messages with images: both tool entries, then both follow-ups.
  json two = chat_completions_body("m", {{ChatRole::Tool, {ToolResultPart{"a", "t1", "", kJpeg, false}}},
                                         {ChatRole::Tool, {ToolResultPart{"b", "t2", "", kJpeg, false}}}}, {});
  EXPECT_EQ(roles(two["messages"]), (std::vector<std::string>{"tool", "tool", "user", "user"}));
  EXPECT_EQ(two["messages"][3]["content"][0]["text"], "[tool t2 image follows]");
}

TEST(LlmOpenai, ChatLineTable) {
  struct Case {
    std::string line;
    std::optional<std::string> text;
    std::optional<uint64_t> in, out;
    size_t deltas;
  };
  const Case cases[] = {
      {"data: [DONE]", std::nullopt, std::nullopt, std::nullopt, 0},
      {"data:[DONE]", std::nullopt, std::nullopt, std::nullopt, 0},
      {"event: message", std::nullopt, std::nullopt, std::nullopt, 0},
      {"data: {}", std::nullopt, std::nullopt, std::nullopt, 0},
      {R"(data: {"choices":[{"delta":{"content":"Hi"}}]})", "Hi", std::nullopt, std::nullopt, 0},
      {R"(data: {"choices":[{"delta":{"content":""}}]})", std::nullopt, std::nullopt, std::nullopt, 0},
      {R"(data: {"choices":[],"usage":{"prompt_tokens":7,"completion_tokens":2}})", std::nullopt, 7, 2, 0},
      {R"(data: {"choices":[{"delta":{"tool_calls":[{"index":17,"id":"x","function":{"name":"f"}}]}}]})", std::nullopt, std::nullopt, std::nullopt, 0},
      {R"(data: {"choices":[{"delta":{"tool_calls":[{"index":16,"id":"x","function":{"name":"f","arguments":""}}]}}]})", std::nullopt, std::nullopt, std::nullopt, 2},
      {R"(data: {"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":"{}"}}]}}]})", std::nullopt, std::nullopt, std::nullopt, 1},
  };
  for (const auto& c : cases) {
    auto ev = parse_chat_line(c.line);
    ASSERT_TRUE(ev.has_value()) << c.line;
    EXPECT_EQ(ev->text, c.text) << c.line;
    EXPECT_EQ(ev->usage_input, c.in) << c.line;
    EXPECT_EQ(ev->usage_output, c.out) << c.line;
    EXPECT_EQ(ev->tool_deltas.size(), c.deltas) << c.line;
  }
  auto only_args = parse_chat_line(R"(data: {"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":"{}"}}]}}]})");
  EXPECT_TRUE(std::holds_alternative<ToolCallArguments>(only_args->tool_deltas[0]));

  auto malformed = parse_chat_line("data: {nope");
  ASSERT_FALSE(malformed.has_value());
  EXPECT_EQ(malformed.error().status, 0);
  EXPECT_TRUE(malformed.error().message.starts_with("openai: malformed stream json: ")) << malformed.error().message;
  auto limited = parse_chat_line(R"(data: {"error":{"message":"slow","code":429}})");
  EXPECT_EQ(error_text(limited.error()), "http 429: slow");
  EXPECT_EQ(parse_chat_line(R"(data: {"error":{"message":"no","code":401}})").error().kind, LlmError::Kind::Auth);
}

TEST(LlmOpenai, ResponsesBodyItems) {
  json simple = responses_body("m", {ChatMessage::text(ChatRole::System, "s"), ChatMessage::text(ChatRole::User, "u")}, {});
  EXPECT_EQ(simple["input"], json::parse(R"([{"type":"message","role":"system","content":"s"},{"type":"message","role":"user","content":"u"}])"));
  EXPECT_EQ(simple["temperature"], 0.7);
  EXPECT_EQ(simple["max_output_tokens"], 2048);
  EXPECT_FALSE(simple.contains("tools"));

  json body = responses_body("m", tool_conversation(), {{"f", "d", json::object()}});
  const json& in = body["input"];
  EXPECT_EQ(roles(in, "type"), (std::vector<std::string>{"message", "message", "message", "function_call", "function_call",
                                                         "function_call_output", "function_call_output", "message", "message"}));
  EXPECT_EQ(in[1]["content"][1]["image_url"], "data:image/jpeg;base64,/9hqcGVn");
  EXPECT_EQ(in[3], json::parse(R"({"type":"function_call","call_id":"c1","name":"a","arguments":"{\"x\":1}"})"));
  EXPECT_EQ(in[7]["content"], json::parse(R"([{"type":"input_text","text":"[tool shot image follows]"},{"type":"input_image","image_url":"data:image/jpeg;base64,/9hqcGVn"}])"));
  EXPECT_EQ(body["tools"][0], json::parse(R"({"type":"function","name":"f","description":"d","parameters":{}})"));
}

TEST(LlmOpenai, ResponsesLineTable) {
  auto text = parse_responses_line(R"(data: {"type":"response.output_text.delta","delta":"Hel"})");
  EXPECT_EQ(text->text, "Hel");
  EXPECT_FALSE(parse_responses_line(R"(data: {"type":"response.output_text.delta","delta":""})")->text);
  auto usage = parse_responses_line(R"(data: {"type":"response.completed","response":{"usage":{"input_tokens":12,"output_tokens":3}}})");
  EXPECT_EQ(usage->usage_input, 12u);
  EXPECT_EQ(usage->usage_output, 3u);
  auto call = parse_responses_line(R"(data: {"type":"response.output_item.done","item":{"type":"function_call","call_id":"k","name":"f","arguments":"not json"}})");
  ASSERT_EQ(call->tool_deltas.size(), 1u);
  EXPECT_EQ(std::get<ToolCallComplete>(call->tool_deltas[0]).call, (ToolCall{"k", "f", json::object()}));
  auto object_args = parse_responses_line(R"(data: {"type":"response.output_item.done","item":{"type":"function_call","call_id":"k","name":"f","arguments":{"a":1}}})");
  EXPECT_EQ(std::get<ToolCallComplete>(object_args->tool_deltas[0]).call.arguments, json::object());
  EXPECT_EQ(parse_responses_line(R"(data: {"type":"error","code":"invalid_image"})").error().kind, LlmError::Kind::MultimodalUnsupported);
  EXPECT_EQ(error_text(parse_responses_line(R"(data: {"type":"error","error":{"message":"busy","code":429}})").error()), "http 429: busy");
  EXPECT_EQ(error_text(parse_responses_line(R"(data: {"type":"response.failed","response":{"error":null}})").error()), "http 0: response failed");
  EXPECT_TRUE(parse_responses_line("data: [DONE]")->tool_deltas.empty());
}

TEST(LlmOpenai, ResponsesProviderStreamsFromFixture) {
  testing::LoopbackServer server;
  server.route("POST", "/v1/responses", testing::Reply::sse(
      "event: response.output_text.delta\ndata: {\"type\":\"response.output_text.delta\",\"delta\":\"Hel\"}\n\n"
      "data: {\"type\":\"response.output_text.delta\",\"delta\":\"lo\"}\n\n"
      "data: {\"type\":\"response.output_item.done\",\"item\":{\"type\":\"function_call\",\"call_id\":\"c\",\"name\":\"f\",\"arguments\":\"{\\\"q\\\":1}\"}}\n\n"
      "data: {\"type\":\"response.completed\",\"response\":{\"usage\":{\"input_tokens\":12,\"output_tokens\":3}}}\n\n", 5));
  server.route("GET", "/v1/models", testing::Reply::json(200, "{}"));
  OpenAiResponsesProvider p;
  p.model = "gpt-4o";
  p.api_key = "sk-test";
  p.client = testing::plain_test_client();
  p.base = server.base_url();
  auto turn = testing::run_turn(p, {ChatMessage::text(ChatRole::User, "hi")});
  ASSERT_TRUE(turn.result.has_value()) << error_text(turn.result.error());
  EXPECT_EQ(turn.deltas, (std::vector<std::string>{"Hel", "lo"}));
  EXPECT_EQ(turn.result->text, "Hello");
  EXPECT_EQ(turn.result->tool_calls, (std::vector<ToolCall>{{"c", "f", json{{"q", 1}}}}));
  EXPECT_EQ(turn.result->usage, (TokenUsage{12, 3}));
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].header("authorization"), "Bearer sk-test");
  EXPECT_EQ(json::parse(reqs[0].body)["model"], "gpt-4o");
  EXPECT_TRUE(p.validate(base::never_cancelled()).has_value());

  OpenAiResponsesProvider keyless = p;
  keyless.api_key.reset();
  EXPECT_EQ(testing::run_turn(keyless, {}).result.error().kind, LlmError::Kind::Auth);
  EXPECT_EQ(keyless.validate(base::never_cancelled()).error().kind, LlmError::Kind::Auth);
  EXPECT_EQ(server.requests().size(), 2u);

  server.route("GET", "/v1/models", testing::Reply::json(401, "{}"));
  EXPECT_EQ(p.validate(base::never_cancelled()).error().kind, LlmError::Kind::Auth);
}

}  // namespace
}  // namespace nelvo::llm::openai
