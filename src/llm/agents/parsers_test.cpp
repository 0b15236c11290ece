#include "llm/agents/parsers.hpp"

#include <gtest/gtest.h>

namespace nelvo::llm::agents {
namespace {

using U = std::optional<uint64_t>;

// An event list written compactly: "t:Hel" for text, "u:12,3" for usage ("-" absent).
std::vector<std::string> shown(const LineEvents& r) {
  std::vector<std::string> out;
  if (!r) {
    out.push_back("error:" + std::to_string(static_cast<int>(r.error().kind)) + ":" + r.error().message);
    return out;
  }
  for (const auto& e : *r) {
    auto n = [](U v) { return v ? std::to_string(*v) : std::string("-"); };
    if (e.text) out.push_back("t:" + *e.text);
    if (!e.text && !e.usage_input && !e.usage_output) out.push_back("t:none");
    if (e.usage_input || e.usage_output) out.push_back("u:" + n(e.usage_input) + "," + n(e.usage_output));
    EXPECT_TRUE(e.tool_deltas.empty());
  }
  return out;
}

std::vector<std::string> feed_all(std::string_view program, const std::vector<std::string>& lines) {
  auto parser = output_parser_for(program);
  std::vector<std::string> out;
  for (const auto& l : lines) {
    auto r = shown(parser->feed(l));
    out.insert(out.end(), r.begin(), r.end());
  }
  return out;
}

const std::string kCli = "error:" + std::to_string(static_cast<int>(LlmError::Kind::Cli)) + ":";

TEST(LlmAgentsParsers, Table) {
  using V = std::vector<std::string>;
  struct Case {
    const char* name;
    const char* program;
    V lines;
    V expected;
  } cases[] = {
      {"pi deltas then end", "pi",
       {R"({"type":"message_update","assistantMessageEvent":{"type":"text_delta","delta":"Hel"}})",
        R"({"type":"message_update","assistantMessageEvent":{"type":"text_delta","delta":"lo"}})",
        R"({"type":"message_end","message":{"role":"assistant","content":[{"type":"text","text":"Hello"}],"usage":{"input":12,"output":3}}})"},
       {"t:Hel", "t:lo", "u:12,3"}},
      {"pi end without deltas", "pi",
       {R"({"type":"message_end","message":{"role":"assistant","content":[{"type":"text","text":"A"},{"type":"tool","text":"x"},{"type":"text","text":"B"}],"usage":{"input_tokens":1}}})"},
       {"t:AB", "u:1,-"}},
      {"pi user end ignored", "pi", {R"({"type":"message_end","message":{"role":"user","content":[]}})"}, {}},
      {"pi error message", "pi", {R"({"type":"error","error":{"message":"quota"}})"}, {kCli + "quota"}},
      {"pi error fallback", "pi", {R"({"type":"error"})"}, {kCli + "pi error"}},
      {"gemini delta wins", "gemini",
       {R"({"type":"message","role":"assistant","delta":true,"content":"Hi"})",
        R"({"type":"message","role":"assistant","content":"Hi there"})"},
       {"t:Hi"}},
      {"gemini whole message", "gemini", {R"({"type":"message","role":"assistant","content":"All"})"}, {"t:All"}},
      {"gemini user ignored", "gemini", {R"({"type":"message","role":"user","content":"q"})"}, {}},
      {"gemini result usage", "gemini",
       {R"({"type":"result","status":"success","stats":{"input_tokens":5}})", R"({"type":"result"})"},
       {"u:5,-", "t:none"}},
      {"gemini severity", "gemini", {R"({"type":"log","severity":"error","message":"disk full"})"},
       {kCli + "disk full"}},
      {"gemini result error", "gemini", {R"({"type":"result","status":"error"})"}, {kCli + "gemini error"}},
      {"gemini error content", "gemini", {R"({"type":"error","content":"c"})"}, {kCli + "c"}},
      {"opencode parts", "opencode",
       {R"({"type":"text","part":{"id":"p1","text":"Hel"}})", R"({"type":"text","part":{"id":"p1","text":"Hello"}})",
        R"({"type":"text","part":{"id":"p1","text":"Hello"}})", R"({"type":"text","part":{"id":"p1","text":"Bye"}})",
        R"({"type":"text","part":{"text":"x"}})", R"({"type":"text","part":{"text":"xy"}})"},
       {"t:Hel", "t:lo", "t:Bye", "t:x", "t:y"}},
      {"opencode errors", "opencode",
       {R"({"type":"error","error":{"data":{"message":"m"},"name":"n"}})"}, {kCli + "m"}},
      {"opencode error name", "opencode", {R"({"type":"error","error":{"name":"n"}})"}, {kCli + "n"}},
      {"opencode error fallback", "opencode", {R"({"type":"error"})"}, {kCli + "opencode error"}},
      {"codex items", "codex",
       {R"({"type":"item.completed","item":{"type":"reasoning","text":"think"}})",
        R"({"type":"item.completed","item":{"type":"agent_message","text":"Done"}})",
        R"({"type":"turn.completed","usage":{"input_tokens":9,"output_tokens":-1}})"},
       {"t:Done", "u:9,-"}},
      {"codex turn failed", "codex", {R"({"type":"turn.failed"})"}, {kCli + "codex turn failed"}},
      {"codex error message", "codex", {R"({"type":"error","message":"top"})"}, {kCli + "top"}},
      {"claude stream then result", "claude",
       {R"({"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"text_delta","text":"A"}}})",
        R"({"type":"stream_event","event":{"delta":{"text":"B"}}})",
        R"({"type":"stream_event","event":{"delta":{"partial_json":"{}"}}})",
        R"({"type":"result","result":"AB","usage":{"input_tokens":7,"output_tokens":2}})"},
       {"t:A", "t:B", "u:7,2"}},
      {"claude result only", "claude", {R"({"type":"result","result":"Whole","usage":{"output_tokens":2.5}})"},
       {"t:Whole"}},
      {"claude not logged in", "claude", {R"({"type":"result","is_error":true,"result":"Not logged in"})"},
       {"error:" + std::to_string(static_cast<int>(LlmError::Kind::Auth)) + ":"}},
      {"claude other error", "claude", {R"({"type":"result","is_error":true,"result":"  rate limited "})"},
       {kCli + "claude : rate limited"}},
      {"claude error without text", "claude", {R"({"type":"result","is_error":true})"}, {kCli + "claude : agent error"}},
      {"devin plain text", "devin", {"line one", ""}, {"t:line one\n", "t:\n"}},
  };
  for (const auto& c : cases) EXPECT_EQ(feed_all(c.program, c.lines), c.expected) << c.name;
}

TEST(LlmAgentsParsers, NoiseIsSkippedByEveryJsonParser) {
  std::string deep(200, '[');
  const std::vector<std::string> noise = {"Loading...", "", "  ", "[1,2]", "\"text\"", R"({"type":5})",
                                          R"({"type":"unknown"})", R"({"no":"type"})", deep};
  for (const char* program : {"pi", "gemini", "opencode", "codex", "claude"}) {
    EXPECT_TRUE(feed_all(program, noise).empty()) << program;
  }
}

TEST(LlmAgentsParsers, TokenHelpers) {
  auto v = nlohmann::json::parse(R"({"usage":{"input_tokens":4,"output_tokens":"5"}})");
  EXPECT_EQ(message_input_tokens(std::nullopt, v), U(4));
  EXPECT_EQ(message_input_tokens(U(1), v), U(1));
  EXPECT_EQ(message_output_tokens(std::nullopt, v), std::nullopt);
  EXPECT_EQ(collect_text_parts(nlohmann::json::parse(R"([{"type":"text","text":"a"},{"type":"text"},{"text":"b"}])")),
            "a");
}

}  // namespace
}  // namespace nelvo::llm::agents
