// Every stream line parser over oddly typed input: a value or an error, never a crash.
#include <gtest/gtest.h>

#include "llm/anthropic.hpp"
#include "llm/gemini.hpp"
#include "llm/ollama.hpp"
#include "llm/openai.hpp"

namespace nelvo::llm {
namespace {

TEST(LlmParsers, OddJsonNeverCrashes) {
  const std::vector<std::string> payloads = {
      "null", "[]", "3", "\"text\"", "{}", "{\"type\":3}", "{\"type\":null,\"error\":null}",
      R"({"choices":{}})", R"({"choices":[3]})", R"({"choices":[{"delta":[]}]})",
      R"({"choices":[{"delta":{"content":5,"tool_calls":[3,{"index":-1},{"index":"0"},{"index":0,"function":"x"}]}}]})",
      R"({"usage":[]})", R"({"type":"response.output_item.done","item":3})",
      R"({"type":"response.output_item.done","item":{"type":5}})", R"({"type":"response.failed","response":[]})",
      R"({"type":"error"})", R"({"type":"error","error":[1]})", R"({"type":"message_start","message":3})",
      R"({"type":"content_block_start","index":0,"content_block":3})", R"({"type":"content_block_delta","delta":3})",
      R"({"type":"content_block_delta","index":0,"delta":{"type":"input_json_delta","partial_json":4}})",
      R"({"candidates":{}})", R"({"candidates":[{"content":{"parts":{}}}]})",
      R"({"candidates":[{"content":{"parts":[3,{"text":4,"functionCall":5}]}}]})", R"({"usageMetadata":7})",
      R"({"message":3,"eval_count":-1})", R"({"message":{"content":[],"tool_calls":{}}})",
      R"({"message":{"tool_calls":[3,{"function":3},{"function":{"name":1}}]}})", R"({"error":{"code":1e400}})",
      R"({"response":{"usage":{"input_tokens":-3,"output_tokens":1.5}}})", "{\"a\":\"\xff\"}", "{",
  };
  const std::vector<LineParser> sse_parsers = {openai::parse_chat_line, openai::parse_responses_line,
                                               anthropic::parse_sse_line, gemini::parse_sse_line};
  size_t results = 0;
  for (const auto& p : payloads) {
    for (const auto& parser : sse_parsers) {
      for (const auto& line : {"data: " + p, "data:" + p}) {
        auto r = parser(line);
        results += r.has_value() ? 1 : 0;
        if (!r) {
          EXPECT_NE(r.error().kind, LlmError::Kind::Network) << line;
        }
      }
    }
    auto r = ollama::parse_line(p);
    results += r.has_value() ? 1 : 0;
  }
  EXPECT_GT(results, 0u);
}

TEST(LlmParsers, EachProvidersWordForTheEndOfAnAnswer) {
  using F = FinishReason;
  struct Case {
    LineParser parser;
    std::string line;
    std::optional<F> finish;
  } cases[] = {
      {openai::parse_chat_line, R"(data: {"choices":[{"delta":{},"finish_reason":"stop"}]})", F::Stop},
      {openai::parse_chat_line, R"(data: {"choices":[{"delta":{"content":"x"},"finish_reason":"length"}]})", F::Length},
      {openai::parse_chat_line, R"(data: {"choices":[{"delta":{},"finish_reason":"content_filter"}]})",
       F::ContentFilter},
      {openai::parse_chat_line, R"(data: {"choices":[{"delta":{},"finish_reason":"tool_calls"}]})", F::ToolCalls},
      {openai::parse_chat_line, R"(data: {"choices":[{"delta":{},"finish_reason":"eos_token"}]})", std::nullopt},
      {openai::parse_chat_line, R"(data: {"choices":[{"delta":{},"finish_reason":null}]})", std::nullopt},
      {openai::parse_responses_line, R"(data: {"type":"response.completed","response":{}})", F::Stop},
      {openai::parse_responses_line,
       R"(data: {"type":"response.incomplete","response":{"incomplete_details":{"reason":"max_output_tokens"}}})",
       F::Length},
      {anthropic::parse_sse_line, R"(data: {"type":"message_delta","delta":{"stop_reason":"end_turn"}})", F::Stop},
      {anthropic::parse_sse_line, R"(data: {"type":"message_delta","delta":{"stop_reason":"max_tokens"}})",
       F::Length},
      {anthropic::parse_sse_line, R"(data: {"type":"message_delta","delta":{"stop_reason":"refusal"}})",
       F::ContentFilter},
      {gemini::parse_sse_line, R"(data: {"candidates":[{"content":{"parts":[{"text":"x"}]},"finishReason":"STOP"}]})",
       F::Stop},
      {gemini::parse_sse_line, R"(data: {"candidates":[{"finishReason":"SAFETY"}]})", F::ContentFilter},
      {ollama::parse_line, R"({"message":{"content":""},"done":true,"done_reason":"length"})", F::Length},
      {ollama::parse_line, R"({"message":{"content":"x"},"done":false})", std::nullopt},
  };
  for (const auto& c : cases) {
    auto event = c.parser(c.line);
    ASSERT_TRUE(event) << c.line;
    EXPECT_EQ(event->finish, c.finish) << c.line;
  }
}

}  // namespace
}  // namespace nelvo::llm
