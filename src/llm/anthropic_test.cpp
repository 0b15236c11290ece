#include "llm/anthropic.hpp"

#include <gtest/gtest.h>

#include "support/http_server.hpp"
#include "support/llm_turn.hpp"

namespace nelvo::llm::anthropic {
namespace {

const std::string kJpeg = "\xFF\xD8jpeg";

std::vector<ChatMessage> conversation() {
  return {
      ChatMessage::text(ChatRole::System, "X"),
      ChatMessage::text(ChatRole::System, "Y"),
      {ChatRole::User, {TextPart{"look"}, ImagePart{kJpeg}}},
      {ChatRole::Assistant, {TextPart{"calling"}, ImagePart{kJpeg}, ToolCall{"t1", "shot", json{{"a", 1}}}}},
      {ChatRole::Tool,
       {TextPart{"t"}, ToolResultPart{"t1", "shot", "r1", kJpeg, false}, ToolResultPart{"t2", "f", "r2", std::nullopt, true},
        ImagePart{kJpeg}}},
      {ChatRole::Assistant, {ImagePart{kJpeg}}},
  };
}

TEST(LlmAnthropic, RequestBodyMatchesGoldenBytes) {
  std::vector<ToolDef> tools = {{"shot", "takes a screenshot", json::parse(R"({"type":"object","properties":{}})")}};
  EXPECT_EQ(json_text(request_body("claude-sonnet-4-5", conversation(), tools)) + "\n",
            testing::read_golden("llm/anthropic_body.json"));
  json bare = request_body("m", {ChatMessage::text(ChatRole::User, "hi"), {ChatRole::System, {ImagePart{kJpeg}}}}, {});
  EXPECT_FALSE(bare.contains("system"));
  EXPECT_FALSE(bare.contains("tools"));
}

TEST(LlmAnthropic, LineTable) {
  EXPECT_EQ(parse_sse_line(R"(data:{"type":"content_block_delta","delta":{"type":"text_delta","text":"a"}})")->text, "a");
  EXPECT_EQ(parse_sse_line(R"(data:   {"type":"content_block_delta","delta":{"type":"text_delta","text":"a"}})")->text, "a");
  EXPECT_FALSE(parse_sse_line("data:   ")->text);
  EXPECT_FALSE(parse_sse_line("event: content_block_delta")->text);
  EXPECT_FALSE(parse_sse_line(R"(data: {"type":"content_block_delta","delta":{"type":"text_delta","text":""}})")->text);
  EXPECT_TRUE(parse_sse_line(R"(data: {"type":"content_block_start","index":17,"content_block":{"type":"tool_use","id":"i","name":"n"}})")->tool_deltas.empty());
  EXPECT_TRUE(parse_sse_line(R"(data: {"type":"content_block_start","index":"1","content_block":{"type":"tool_use","id":"i","name":"n"}})")->tool_deltas.empty());
  EXPECT_EQ(parse_sse_line(R"(data: {"type":"content_block_start","index":16,"content_block":{"type":"tool_use","id":"i","name":"n"}})")->tool_deltas.size(), 1u);
  auto text_block = parse_sse_line(R"(data: {"type":"content_block_start","index":0,"content_block":{"type":"text","text":"ignored"}})");
  EXPECT_FALSE(text_block->text);
  EXPECT_TRUE(text_block->tool_deltas.empty());
  auto malformed = parse_sse_line("data: {");
  EXPECT_TRUE(malformed.error().message.starts_with("anthropic: malformed stream json: "));
  EXPECT_EQ(error_text(parse_sse_line(R"(data: {"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})").error()),
            "http 0: Overloaded");
}

const char* kStream =
    "event: message_start\r\ndata: {\"type\":\"message_start\",\"message\":{\"usage\":{\"input_tokens\":25,\"output_tokens\":1}}}\r\n\r\n"
    "event: content_block_start\ndata: {\"type\":\"content_block_start\",\"index\":0,\"content_block\":{\"type\":\"text\",\"text\":\"\"}}\n\n"
    "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"text_delta\",\"text\":\"Bonjour \xC3\xA9t\xC3\xA9\"}}\n\n"
    "data: {\"type\":\"content_block_stop\",\"index\":0}\n\n"
    "data: {\"type\":\"content_block_start\",\"index\":1,\"content_block\":{\"type\":\"tool_use\",\"id\":\"toolu_1\",\"name\":\"search\"}}\n\n"
    "data: {\"type\":\"content_block_delta\",\"index\":1,\"delta\":{\"type\":\"input_json_delta\",\"partial_json\":\"{\\\"q\\\":\"}}\n\n"
    "data: {\"type\":\"content_block_delta\",\"index\":1,\"delta\":{\"type\":\"input_json_delta\",\"partial_json\":\"\\\"x\\\"}\"}}\n\n"
    "data: {\"type\":\"content_block_stop\",\"index\":1}\n\n"
    "data: {\"type\":\"message_delta\",\"usage\":{\"output_tokens\":15}}\n\n"
    "data: {\"type\":\"message_stop\"}\n\n";

TEST(LlmAnthropic, StreamsTextToolCallAndUsageFromFixture) {
  testing::LoopbackServer server;
  server.route("POST", "/v1/messages", testing::Reply::sse(kStream, 1));
  server.route("GET", "/v1/models", testing::Reply::json(404, "{}"));
  AnthropicProvider p;
  p.model = "claude-sonnet-4-5";
  p.messages_url = server.base_url() + "/v1/messages";
  p.models_url = server.base_url() + "/v1/models";
  p.api_key = "sk-ant-secret";
  p.client = testing::plain_test_client();
  auto turn = testing::run_turn(p, {ChatMessage::text(ChatRole::User, "hi")});
  ASSERT_TRUE(turn.result.has_value()) << error_text(turn.result.error());
  EXPECT_EQ(turn.result->text, "Bonjour été");
  EXPECT_EQ(turn.deltas.size(), 1u);
  EXPECT_EQ(turn.result->tool_calls, (std::vector<ToolCall>{{"toolu_1", "search", json{{"q", "x"}}}}));
  EXPECT_EQ(turn.result->usage, (TokenUsage{25, 15}));
  auto req = server.requests().at(0);
  EXPECT_EQ(req.header("x-api-key"), "sk-ant-secret");
  EXPECT_EQ(req.header("anthropic-version"), "2023-06-01");
  EXPECT_EQ(p.validate(base::never_cancelled()).error().status, 404);

  AnthropicProvider keyless = p;
  keyless.api_key.reset();
  EXPECT_EQ(testing::run_turn(keyless, {}).result.error().kind, LlmError::Kind::Auth);
  keyless.client_has_auth = true;  // a connection client carries its own headers
  EXPECT_TRUE(testing::run_turn(keyless, {}).result.has_value());
  EXPECT_FALSE(server.requests().back().header("x-api-key").has_value());
}

TEST(LlmAnthropic, ErrorEventAfterTextFailsTheTurn) {
  testing::LoopbackServer server;
  server.route("POST", "/m", testing::Reply::sse(
      "data: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"text_delta\",\"text\":\"part\"}}\n\n"
      "data: {\"type\":\"error\",\"error\":{\"message\":\"Overloaded\",\"status\":529}}\n\n"));
  AnthropicProvider p;
  p.messages_url = server.base_url() + "/m";
  p.api_key = "k";
  p.client = testing::plain_test_client();
  auto turn = testing::run_turn(p, {});
  EXPECT_EQ(turn.deltas, (std::vector<std::string>{"part"}));
  EXPECT_EQ(error_text(turn.result.error()), "http 529: Overloaded");
}

}  // namespace
}  // namespace nelvo::llm::anthropic
