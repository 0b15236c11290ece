#include "llm/gemini.hpp"

#include <gtest/gtest.h>

#include "support/http_server.hpp"
#include "support/llm_turn.hpp"

namespace nelvo::llm::gemini {
namespace {

const std::string kJpeg = "\xFF\xD8jpeg";

TEST(LlmGemini, RequestBodyMatchesGoldenBytes) {
  std::vector<ChatMessage> messages = {
      ChatMessage::text(ChatRole::System, "X"),
      ChatMessage::text(ChatRole::System, "Y"),
      {ChatRole::User, {TextPart{"look"}, ImagePart{kJpeg}}},
      {ChatRole::Assistant, {TextPart{"calling"}, ImagePart{kJpeg}, ToolCall{"gemini-shot", "shot", json{{"a", 1}}}}},
      {ChatRole::Tool, {ToolResultPart{"c", "shot", "r1", kJpeg, false}, TextPart{"t"}, ToolResultPart{"d", "f", "bad", std::nullopt, true}}},
  };
  json schema = json::parse(R"({"type":"object","properties":{"p":{"type":"string","enum":["a"]}},"required":["p"],"additionalProperties":false})");
  std::vector<ToolDef> tools = {{"shot", "takes a screenshot", schema}};
  EXPECT_EQ(json_text(request_body(messages, tools)) + "\n", testing::read_golden("llm/gemini_body.json"));
  EXPECT_FALSE(request_body({ChatMessage::text(ChatRole::User, "u")}, {}).contains("system_instruction"));
}

// Gemini refuses an object schema without properties: such tools go out without parameters.
TEST(LlmGemini, ToolsWithoutPropertiesAreDeclaredWithoutParameters) {
  std::vector<ToolDef> tools = {
      {"clipboard_read", "reads", json::parse(R"({"type":"object","properties":{}})")},
      {"bare", "no schema at all", json::object()},
      {"mcp__s__t", "typed", json::parse(R"({"$schema":"x","type":"object","properties":{"q":{"type":"integer"}}})")},
  };
  json decls = request_body({ChatMessage::text(ChatRole::User, "u")}, tools)["tools"][0]["function_declarations"];
  ASSERT_EQ(decls.size(), 3u);
  EXPECT_EQ(decls[0], json::parse(R"({"name":"clipboard_read","description":"reads"})"));
  EXPECT_EQ(decls[1], json::parse(R"({"name":"bare","description":"no schema at all"})"));
  EXPECT_EQ(decls[2]["parameters"], json::parse(R"({"type":"OBJECT","properties":{"q":{"type":"INTEGER"}}})"));
}

TEST(LlmGemini, SchemaConversion) {
  EXPECT_EQ(to_gemini_schema(json::parse(R"({"type":"object","properties":{"p":{"type":"string","enum":["a"]}},"required":["p"],"additionalProperties":false})")),
            json::parse(R"({"type":"OBJECT","properties":{"p":{"type":"STRING"}},"required":["p"]})"));
  EXPECT_EQ(to_gemini_schema(json::parse(R"({"type":["string","null"],"description":"d"})")), json::parse(R"({"description":"d"})"));
  EXPECT_EQ(to_gemini_schema(json::parse(R"({"type":"array","items":3})")), json::parse(R"({"type":"ARRAY","items":{}})"));
  EXPECT_EQ(to_gemini_schema(json::parse(R"({"type":"Object","properties":[]})")), json::object());
  EXPECT_EQ(to_gemini_schema(json(5)), json::object());
}

TEST(LlmGemini, LineTable) {
  auto two = parse_sse_line(R"(data: {"candidates":[{"content":{"parts":[{"text":"a"},{"text":"b"}]}},{"content":{"parts":[{"text":"other"}]}}]})");
  EXPECT_EQ(two->text, "ab");
  auto call = parse_sse_line(R"(data: {"candidates":[{"content":{"parts":[{"functionCall":{"name":"f"}},{"functionCall":{"args":{"x":1}}}]}}]})");
  ASSERT_EQ(call->tool_deltas.size(), 2u);
  EXPECT_EQ(std::get<ToolCallComplete>(call->tool_deltas[0]).call, (ToolCall{"gemini-f", "f", json::object()}));
  EXPECT_EQ(std::get<ToolCallComplete>(call->tool_deltas[1]).call, (ToolCall{"gemini-", "", json{{"x", 1}}}));
  auto usage = parse_sse_line(R"(data: {"usageMetadata":{"promptTokenCount":4,"candidatesTokenCount":6}})");
  EXPECT_FALSE(usage->text);
  EXPECT_EQ(usage->usage_input, 4u);
  EXPECT_EQ(usage->usage_output, 6u);
  EXPECT_TRUE(parse_sse_line("data: x").error().message.starts_with("gemini: malformed stream json: "));
  EXPECT_EQ(error_text(parse_sse_line(R"(data: {"error":{"code":429,"message":"quota","status":"RESOURCE_EXHAUSTED"}})").error()),
            "http 429: quota");
}

TEST(LlmGemini, StreamsTextToolCallAndUsageFromFixture) {
  testing::LoopbackServer server;
  const std::string path = "/v1beta/models/gemini-2.5-pro:streamGenerateContent";
  server.route("POST", path, testing::Reply::sse(
      "data: {\"candidates\":[{\"content\":{\"parts\":[{\"text\":\"Hi \xE4\xB8\xAD\"}]}}]}\r\n\r\n"
      "data: {\"candidates\":[{\"content\":{\"parts\":[{\"functionCall\":{\"name\":\"f\",\"args\":{\"q\":\"x\"}}}]}}],"
      "\"usageMetadata\":{\"promptTokenCount\":3,\"candidatesTokenCount\":8}}\r\n\r\n", 2));
  GeminiProvider p;
  p.model = "gemini-2.5-pro";
  p.stream_url = server.base_url() + path + "?alt=sse";
  p.models_url = server.base_url() + "/v1beta/models";
  p.api_key = "AIza-secret";
  p.client = testing::plain_test_client();
  auto turn = testing::run_turn(p, {ChatMessage::text(ChatRole::User, "hi")});
  ASSERT_TRUE(turn.result.has_value()) << error_text(turn.result.error());
  EXPECT_EQ(turn.result->text, "Hi 中");
  EXPECT_EQ(turn.result->tool_calls, (std::vector<ToolCall>{{"gemini-f", "f", json{{"q", "x"}}}}));
  EXPECT_EQ(turn.result->usage, (TokenUsage{3, 8}));
  auto req = server.requests().at(0);
  EXPECT_EQ(req.query, "alt=sse");
  EXPECT_EQ(req.header("x-goog-api-key"), "AIza-secret");

  GeminiProvider keyless = p;
  keyless.api_key.reset();
  EXPECT_EQ(keyless.validate(base::never_cancelled()).error().kind, LlmError::Kind::Auth);
  keyless.client_has_auth = true;
  EXPECT_TRUE(testing::run_turn(keyless, {}).result.has_value());
  EXPECT_FALSE(server.requests().back().header("x-goog-api-key").has_value());
}

}  // namespace
}  // namespace nelvo::llm::gemini
