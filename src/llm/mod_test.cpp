#include "llm/mod.hpp"

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "support/http_server.hpp"

namespace nelvo::llm {
namespace {

using Lines = std::vector<std::string>;

// Feeds `body` to the SSE splitter cut at every position in `cuts`, then flushes.
Lines split_in_pieces(const std::string& body, const std::vector<size_t>& cuts) {
  std::string pending;
  Lines out;
  size_t from = 0;
  for (size_t cut : cuts) {
    pending += body.substr(from, cut - from);
    from = cut;
    for (auto& l : split_sse_events(pending)) out.push_back(l);
  }
  pending += body.substr(from);
  for (auto& l : split_sse_events(pending)) out.push_back(l);
  for (auto& l : split_remaining_lines(pending)) out.push_back(l);
  return out;
}

TEST(Sse, SplitterTable) {
  struct Case {
    std::string pending;
    Lines lines;
    std::string left;
  };
  const Case cases[] = {
      {"data: a\n\ndata: b\n\n", {"data: a", "data: b"}, ""},
      {"data: a\r\n\r\n", {"data: a"}, ""},
      {"event: x\r\ndata: y\n\nrest", {"event: x", "data: y"}, "rest"},
      {"data: a\r\n\r\ndata: b\n\n", {"data: a", "data: b"}, ""},
      {"data: a\r\n\n", {"data: a"}, ""},
      {"data: half", {}, "data: half"},
      {"\n", {}, "\n"},
      {"\n\n", {""}, ""},
      {"data: a\ndata: b\n\n", {"data: a", "data: b"}, ""},
      {std::string("data: \xff\n\n"), {"data: \xEF\xBF\xBD"}, ""},
      {std::string("id: \xe4\xbd\r\ndata: b\n\n"), {"id: \xEF\xBF\xBD", "data: b"}, ""},
      // The lines of an event come out only with its terminator.
      {"data: a\n\nevent: x\ndata: half", {"data: a"}, "event: x\ndata: half"},
      {"a\n\r\n\r\n", {"a", ""}, ""},
  };
  for (const auto& c : cases) {
    std::string pending = c.pending;
    EXPECT_EQ(split_sse_events(pending), c.lines) << c.pending;
    EXPECT_EQ(pending, c.left) << c.pending;
  }
}

TEST(Sse, EveryChunkBoundaryGivesTheSameLines) {
  // Multi-byte characters (2, 3 and 4 bytes) and both terminators.
  const std::string body = "data: {\"t\":\"é中😀\"}\r\n\r\nevent: x\ndata: ü\n\ndata: last\n";
  const Lines whole = split_in_pieces(body, {});
  ASSERT_EQ(whole, (Lines{"data: {\"t\":\"é中😀\"}", "event: x", "data: ü", "data: last"}));
  for (size_t i = 1; i < body.size(); ++i) {
    for (size_t j = i; j < body.size(); j += 7) EXPECT_EQ(split_in_pieces(body, {i, j}), whole) << i << "," << j;
  }
  std::vector<size_t> every;
  for (size_t i = 1; i < body.size(); ++i) every.push_back(i);
  EXPECT_EQ(split_in_pieces(body, every), whole);
}

TEST(Sse, RemainingLines) {
  std::string pending = "data: a\r\n\ndata: b";
  EXPECT_EQ(split_remaining_lines(pending), (Lines{"data: a", "", "data: b"}));
  EXPECT_TRUE(pending.empty());
  pending = "data: a\n";
  EXPECT_EQ(split_remaining_lines(pending), (Lines{"data: a"}));
}

TEST(LlmMod, ErrorFromStatusTable) {
  struct Case {
    uint16_t status;
    std::string text;
    LlmError::Kind kind;
    std::string message;
  };
  const Case cases[] = {
      {401, "anything", LlmError::Kind::Auth, ""},
      {403, "", LlmError::Kind::Auth, ""},
      {502, "", LlmError::Kind::Http, "Bad Gateway"},
      {502, "  \n", LlmError::Kind::Http, "Bad Gateway"},
      {0, "", LlmError::Kind::Http, "unknown error"},
      {1000, "", LlmError::Kind::Http, "unknown error"},
      {599, "", LlmError::Kind::Http, "unknown error"},
      {400, "  {\"error\":\"x\"}\n", LlmError::Kind::Http, "{\"error\":\"x\"}"},
      {400, "Model does NOT support IMAGE input", LlmError::Kind::MultimodalUnsupported, ""},
      {400, "bad image_url", LlmError::Kind::MultimodalUnsupported, ""},
      {429, "slow down", LlmError::Kind::Http, "slow down"},
  };
  for (const auto& c : cases) {
    auto e = error_from_status(c.status, c.text);
    EXPECT_EQ(e.kind, c.kind) << c.status << " " << c.text;
    if (c.kind == LlmError::Kind::Http) {
      EXPECT_EQ(e.status, c.status);
      EXPECT_EQ(e.message, c.message);
    }
  }
}

TEST(LlmMod, StreamErrorsAndTexts) {
  EXPECT_EQ(error_text(parse_stream_error(json("boom"))), "http 0: boom");
  EXPECT_EQ(error_text(parse_stream_error(json::parse(R"({"message":"slow","code":429})"))), "http 429: slow");
  EXPECT_EQ(parse_stream_error(json::parse(R"({"code":401})")).kind, LlmError::Kind::Auth);
  EXPECT_EQ(error_text(parse_stream_error(json::parse(R"({"code":"x","status":503})"))), "http 503: provider stream error");
  EXPECT_EQ(error_text(parse_stream_error(json::parse(R"({"message":"","code":404})"))), "http 404: Not Found");
  EXPECT_EQ(parse_stream_error(json::parse(R"({"code":70000})")).status, 65535);
  EXPECT_EQ(error_text(parse_stream_error(json(3))), "http 0: provider stream error");
  EXPECT_EQ(error_text(malformed_stream_error("openai", "expected value at line 1 column 1")),
            "http 0: openai: malformed stream json: expected value at line 1 column 1");
  EXPECT_EQ(error_text(LlmError::cli("exit code 2")), "agent CLI error: exit code 2");
  EXPECT_EQ(error_text(LlmError::no_endpoint()), "no base URL configured — add one in Settings → Providers");
  EXPECT_EQ(error_text(LlmError::net({net::http::Error::Kind::Timeout, "timed out"})), "network error: timed out");
  EXPECT_EQ(debug_text(LlmError::http(0, "x")), "Http { status: 0, message: \"x\" }");
  EXPECT_EQ(debug_text(LlmError::auth()), "Auth");
  EXPECT_EQ(debug_text(TokenUsage{std::nullopt, 5}), "TokenUsage { input: none, output: 5 }");

  EXPECT_TRUE(is_image_unsupported(LlmError::http(400, "uses gpt-Vision-preview")));
  EXPECT_TRUE(is_image_unsupported(LlmError::multimodal_unsupported()));
  EXPECT_FALSE(is_image_unsupported(LlmError::auth()));
  EXPECT_FALSE(is_image_unsupported(LlmError::cli("vision")));
}

TEST(LlmMod, AccumulatorTable) {
  using D = std::vector<ToolCallDelta>;
  struct Case {
    const char* name;
    D deltas;
    std::vector<ToolCall> calls;
  };
  const Case cases[] = {
      {"fragments join",
       {ToolCallStart{"c1", "f", 0}, ToolCallArguments{"{\"a\":", 0}, ToolCallArguments{"1}", 0}},
       {{"c1", "f", json{{"a", 1}}}}},
      {"restart discards", {ToolCallStart{"c1", "f", 0}, ToolCallArguments{"{\"a\":1}", 0}, ToolCallStart{"c2", "g", 0}},
       {{"c2", "g", json::object()}}},
      {"orphans ignored", {ToolCallArguments{"{}", 3}, ToolCallFinish{5}}, {}},
      {"sparse slots", {ToolCallStart{"c", "f", 2}}, {{"c", "f", json::object()}}},
      {"blank args", {ToolCallStart{"c", "f", 0}, ToolCallArguments{"   ", 0}}, {{"c", "f", json::object()}}},
      {"array args", {ToolCallStart{"c", "f", 0}, ToolCallArguments{"[1,2]", 0}}, {{"c", "f", json::array({1, 2})}}},
      {"completed first, then open by index",
       {ToolCallStart{"b", "f", 1}, ToolCallStart{"a", "f", 0}, ToolCallComplete{{"w", "whole", json::object()}},
        ToolCallStart{"c", "f", 2}, ToolCallFinish{2}},
       {{"w", "whole", json::object()}, {"c", "f", json::object()}, {"a", "f", json::object()},
        {"b", "f", json::object()}}},
  };
  for (const auto& c : cases) {
    ToolCallAccumulator acc;
    for (const auto& d : c.deltas) acc.apply(d);
    EXPECT_EQ(acc.close(), c.calls) << c.name;
  }
}

TEST(LlmMod, MalformedToolArgumentsWarnAndBecomeEmpty) {
  base::log::Capture capture;
  auto call = finish_tool_call("id", "search", "{not json");
  EXPECT_EQ(call.arguments, json::object());
  auto records = capture.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].target, "nelvo_lib::llm");
  EXPECT_EQ(records[0].level, base::log::Level::Warn);
  EXPECT_TRUE(records[0].message.starts_with("llm: malformed tool args for search: ")) << records[0].message;
}

// A parser for tests: "data: text" is text, "data: in N" / "data: out N" are counts.
std::expected<StreamEvent, LlmError> test_parser(const std::string& line) {
  StreamEvent ev;
  auto p = sse_data_payload(line);
  if (!p || p->empty()) return ev;
  if (*p == "fail") return std::unexpected(LlmError::http(0, "parser failed"));
  if (p->starts_with("in ")) ev.usage_input = std::stoull(p->substr(3));
  else if (p->starts_with("out ")) ev.usage_output = std::stoull(p->substr(4));
  else ev.text = *p;
  return ev;
}

struct Streamed {
  ChatResult result;
  std::vector<std::string> deltas;
};

Streamed stream_from(testing::Reply reply) {
  testing::LoopbackServer server;
  server.route("GET", "/s", std::move(reply));
  auto client = *net::http::Client::create({});
  net::http::Request req;
  req.url = server.base_url() + "/s";
  Streamed out{ChatReply{}, {}};
  out.result = stream_sse_turn(*client, req, test_parser,
                               [&](std::string_view d) { out.deltas.emplace_back(d); }, base::never_cancelled());
  return out;
}

TEST(LlmMod, ReadStreamDeliversTextUsageAndFinalLine) {
  // Single-byte chunks; the last line has one line break and no blank line.
  auto s = stream_from(testing::Reply::sse("data: Hé\n\ndata: out 5\n\ndata: llo\n\ndata: out 9\n\ndata: in 3\ndata: !\n", 1));
  ASSERT_TRUE(s.result.has_value()) << error_text(s.result.error());
  EXPECT_EQ(s.deltas, (std::vector<std::string>{"Hé", "llo", "!"}));
  EXPECT_EQ(s.result->text, "Héllo!");
  EXPECT_EQ(s.result->usage, (TokenUsage{3, 9}));

  auto none = stream_from(testing::Reply::sse("data: \n\n"));
  ASSERT_TRUE(none.result.has_value());
  EXPECT_FALSE(none.result->usage.has_value());
  EXPECT_EQ(none.result->text, "");
}

TEST(LlmMod, ReadStreamErrors) {
  auto failed = stream_from(testing::Reply::sse("data: a\n\ndata: fail\n\ndata: never\n\n"));
  ASSERT_FALSE(failed.result.has_value());
  EXPECT_EQ(failed.result.error().message, "parser failed");
  EXPECT_EQ(failed.deltas, (std::vector<std::string>{"a"}));

  testing::Reply cut = testing::Reply::sse("data: a\n\n");
  cut.cut = true;
  auto lost = stream_from(cut);
  ASSERT_FALSE(lost.result.has_value());
  EXPECT_EQ(lost.result.error().kind, LlmError::Kind::Network);
  EXPECT_EQ(lost.deltas, (std::vector<std::string>{"a"}));

  auto bad_gateway = stream_from(testing::Reply::text(502, "text/plain", ""));
  ASSERT_FALSE(bad_gateway.result.has_value());
  EXPECT_EQ(error_text(bad_gateway.result.error()), "http 502: Bad Gateway");

  // Characters, not bytes: 10 000 two-byte characters are cut to 4096.
  std::string long_body;
  for (int i = 0; i < 10000; ++i) long_body += "é";
  auto long_error = stream_from(testing::Reply::text(500, "text/plain", long_body));
  ASSERT_FALSE(long_error.result.has_value());
  EXPECT_EQ(long_error.result.error().message.size(), 4096u * 2);

  auto invalid = stream_from(testing::Reply::text(500, "text/plain", "bad \xff byte"));
  EXPECT_EQ(invalid.result.error().message, "bad \xEF\xBF\xBD byte");
}

TEST(LlmMod, ErrorBodyThatNeverEndsIsReadOnlyToItsLimit) {
  testing::LoopbackServer server;
  testing::Reply endless = testing::Reply::sse(std::string(1000, 'x'));
  endless.status = 500;
  endless.content_type = "text/plain";
  endless.endless = true;
  server.route("GET", "/s", endless);
  // The overall limit only ends a client that would read on for ever.
  auto client = *net::http::Client::create({.connect_timeout = std::nullopt,
                                            .overall_timeout = std::chrono::seconds(30),
                                            .default_headers = {},
                                            .follow_redirects = false,
                                           .read_idle_timeout = std::nullopt});
  net::http::Request req;
  req.url = server.base_url() + "/s";
  auto result = stream_sse_turn(*client, req, test_parser, [](std::string_view) {}, base::never_cancelled());
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, LlmError::Kind::Http);
  EXPECT_EQ(result.error().status, 500);
  EXPECT_EQ(result.error().message, std::string(4096, 'x'));
}

TEST(LlmMod, CancelledTurnDeliversNothingMore) {
  testing::LoopbackServer server;
  testing::Reply r = testing::Reply::sse("data: first\n\ndata: second\n\n");
  server.route("GET", "/s", r);
  auto client = *net::http::Client::create({});
  net::http::Request req;
  req.url = server.base_url() + "/s";
  base::CancellationToken token;
  std::vector<std::string> deltas;
  auto result = stream_sse_turn(*client, req, test_parser,
                                [&](std::string_view d) {
                                  deltas.emplace_back(d);
                                  token.cancel();
                                },
                                token);
  EXPECT_EQ(deltas, (std::vector<std::string>{"first"}));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, LlmError::Kind::Network);
}

}  // namespace
}  // namespace nelvo::llm
