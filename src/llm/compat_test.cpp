#include "llm/compat.hpp"

#include <gtest/gtest.h>

#include "llm/factory.hpp"
#include "support/http_server.hpp"
#include "support/llm_turn.hpp"

namespace nelvo::llm::compat {
namespace {

using testing::Reply;

const std::string kChatStream =
    "data: {\"choices\":[{\"delta\":{\"content\":\"via chat\"}}]}\n\n"
    "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":0,\"id\":\"call_1\",\"function\":{\"name\":\"f\",\"arguments\":\"{\\\"a\\\":\"}}]}}]}\n\n"
    "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":0,\"function\":{\"arguments\":\"1}\"}}]}}]}\n\n"
    "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":4,\"completion_tokens\":2}}\n\ndata: [DONE]\n\n";
const std::string kResponsesStream = "data: {\"type\":\"response.output_text.delta\",\"delta\":\"via responses\"}\n\n";

CompatProvider provider_for(const testing::LoopbackServer& server, ApiMode mode) {
  CompatProvider p;
  p.model = "m";
  p.base_url = server.base_url() + "/v1";
  p.api_key = "sk-compat";
  p.client = testing::plain_test_client();
  p.api_mode = mode;
  return p;
}

std::vector<std::string> paths(const testing::LoopbackServer& server) {
  std::vector<std::string> out;
  for (const auto& r : server.requests()) out.push_back(r.path);
  return out;
}

TEST(LlmCompat, AutoModeFallbackTable) {
  Reply html = Reply::text(200, "text/html; charset=utf-8", "   <div>page</div>");
  struct Case {
    const char* name;
    Reply responses;
    bool falls_back;
    std::string error;  // error text when the turn fails without fallback
  };
  const Case cases[] = {
      {"json not found", Reply::json(404, R"({"error":{"message":"Not Found"}})"), true, ""},
      {"plain not found", Reply::text(404, "text/plain", "404 page not found"), true, ""},
      {"cannot post", Reply::text(404, "text/html", "Cannot POST /v1/responses"), true, ""},
      {"html 404", Reply::text(404, "text/html", "<!DOCTYPE html><html></html>"), true, ""},
      {"method not allowed", Reply::text(405, "text/plain", ""), true, ""},
      {"html page", html, true, ""},
      {"unknown model", Reply::json(400, R"({"error":{"message":"the model x does not exist"}})"), false,
       R"(http 400: {"error":{"message":"the model x does not exist"}})"},
      {"rate limited", Reply::json(429, "{}"), false, "http 429: {}"},
      {"image refusal", Reply::json(400, R"({"error":"image_url not allowed"})"), false, "model does not support image input"},
      {"auth", Reply::json(401, R"({"error":"not found"})"), false, "authentication failed"},
      {"works", Reply::sse(kResponsesStream), false, ""},
  };
  for (const auto& c : cases) {
    testing::LoopbackServer server;
    server.route("POST", "/v1/responses", c.responses);
    server.route("POST", "/v1/chat/completions", Reply::sse(kChatStream));
    auto turn = testing::run_turn(provider_for(server, ApiMode::Auto), {ChatMessage::text(ChatRole::User, "hi")});
    if (c.falls_back) {
      ASSERT_TRUE(turn.result.has_value()) << c.name << ": " << error_text(turn.result.error());
      EXPECT_EQ(turn.result->text, "via chat") << c.name;
      EXPECT_EQ(paths(server), (std::vector<std::string>{"/v1/responses", "/v1/chat/completions"})) << c.name;
    } else if (!c.error.empty()) {
      ASSERT_FALSE(turn.result.has_value()) << c.name;
      EXPECT_EQ(error_text(turn.result.error()), c.error) << c.name;
      EXPECT_EQ(paths(server).size(), 1u) << c.name;
    } else {
      ASSERT_TRUE(turn.result.has_value()) << c.name;
      EXPECT_EQ(turn.result->text, "via responses");
    }
  }
}

TEST(LlmCompat, FixedModesNeverCrossRoutes) {
  testing::LoopbackServer server;
  server.route("POST", "/v1/responses", Reply::text(404, "text/plain", "404 page not found"));
  server.route("POST", "/v1/chat/completions", Reply::sse(kChatStream));
  auto openrouter = provider_for(server, ApiMode::Responses);
  openrouter.x_title = "Nelvo";
  openrouter.require_key = true;
  auto failed = testing::run_turn(openrouter, {ChatMessage::text(ChatRole::User, "hi")});
  EXPECT_EQ(error_text(failed.result.error()), "http 404: 404 page not found");
  EXPECT_EQ(server.requests().back().header("x-title"), "Nelvo");

  auto chat = testing::run_turn(provider_for(server, ApiMode::Chat), {ChatMessage::text(ChatRole::User, "hi")});
  ASSERT_TRUE(chat.result.has_value());
  EXPECT_EQ(chat.result->usage, (TokenUsage{4, 2}));
  EXPECT_EQ(chat.result->tool_calls, (std::vector<ToolCall>{{"call_1", "f", json{{"a", 1}}}}));
  EXPECT_EQ(paths(server), (std::vector<std::string>{"/v1/responses", "/v1/chat/completions"}));
  for (const auto& r : server.requests()) {
    json body = json::parse(r.body);
    for (const char* k : {"temperature", "max_tokens", "max_output_tokens"}) EXPECT_FALSE(body.contains(k)) << k;
    EXPECT_EQ(r.header("authorization"), "Bearer sk-compat");
    EXPECT_TRUE(testing::is_hex_uuid_v4(r.header("idempotency-key").value_or("")));
  }

  openrouter.api_key = "";
  EXPECT_EQ(testing::run_turn(openrouter, {}).result.error().kind, LlmError::Kind::Auth);
  EXPECT_EQ(openrouter.validate(base::never_cancelled()).error().kind, LlmError::Kind::Auth);
  auto no_base = provider_for(server, ApiMode::Auto);
  no_base.base_url.clear();
  EXPECT_EQ(testing::run_turn(no_base, {}).result.error().kind, LlmError::Kind::NoEndpoint);
  EXPECT_EQ(server.requests().size(), 2u);
}

TEST(LlmCompat, ConnectionProfileTriesFourRoutesWithTwoKeys) {
  testing::LoopbackServer server;  // every route missing
  CompatPrefs prefs;
  prefs.profiles = {{"work", "Work", server.base_url() + "/", "auto", "m", {}, {}, {{"X-Custom", "custom-secret"}}, {}}};
  prefs.active_profile_id = "work";
  auto provider = http_provider_factory(prefs, ProviderKind::Compatible, "sk-profile", "m");
  ASSERT_TRUE(provider.has_value()) << provider.error();
  auto turn = testing::run_turn(**provider, {ChatMessage::text(ChatRole::User, "hi")});
  EXPECT_EQ(error_text(turn.result.error()), "http 404: no route");
  auto reqs = server.requests();
  ASSERT_EQ(paths(server), (std::vector<std::string>{"/v1/responses", "/responses", "/v1/chat/completions", "/chat/completions"}));
  EXPECT_EQ(reqs[0].header("idempotency-key"), reqs[1].header("idempotency-key"));
  EXPECT_EQ(reqs[2].header("idempotency-key"), reqs[3].header("idempotency-key"));
  EXPECT_NE(reqs[0].header("idempotency-key"), reqs[2].header("idempotency-key"));
  for (const auto& r : reqs) {
    EXPECT_EQ(r.header("authorization"), "Bearer sk-profile");
    EXPECT_EQ(r.header("x-custom"), "custom-secret");
  }
}

TEST(LlmCompat, RouteUnsupportedClassification) {
  using connection::SniffError;
  auto http = [](uint16_t s, std::string m) { return SniffError{SniffError::Kind::Llm, LlmError::http(s, std::move(m)), {}}; };
  EXPECT_TRUE(is_route_unsupported(http(404, "Cannot GET /v1/models")));
  EXPECT_FALSE(is_route_unsupported(http(404, "model not found")));
  EXPECT_TRUE(is_route_unsupported(http(404, R"({"detail":"Not Found"})")));
  EXPECT_TRUE(is_route_unsupported(http(400, "Responses API is not supported here")));
  EXPECT_FALSE(is_route_unsupported(http(400, "bad request")));
  EXPECT_FALSE(is_route_unsupported(http(404, "quota: endpoint not found")));
  EXPECT_TRUE(is_route_unsupported(http(501, "")));
  EXPECT_FALSE(is_route_unsupported(http(500, "no route")));
  EXPECT_TRUE(is_route_unsupported(SniffError{}));
  EXPECT_FALSE(is_route_unsupported(SniffError{SniffError::Kind::Transport, {}, {}}));
  EXPECT_FALSE(is_route_unsupported(SniffError{SniffError::Kind::Llm, LlmError::auth(), {}}));
  EXPECT_EQ(error_text(to_llm_error(SniffError{})), "http 200: 接口返回了 HTML 网页，请检查 API 根地址。");
}

TEST(LlmCompat, SniffingTable) {
  struct Case {
    const char* name;
    Reply reply;
    bool html;
  };
  Reply bom = Reply::text(200, "application/json", "\xEF\xBB\xBF  <!DOCTYPE HTML><html></html>");
  Reply sse10 = Reply::sse("data: {\"a\":1}\n\ndata: {\"b\":2}\n\n", 10);
  Reply empty_html = Reply::text(200, "text/html", "");
  Reply xml = Reply::text(200, "application/json", "<?xml version=\"1.0\"?>" + std::string(180, ' ') + "<a/>");
  Reply split_bom = Reply::sse("\xEF", 0);
  split_bom.chunks = {"\xEF", "\xBB\xBF<html>"};
  split_bom.content_type = "application/json";
  const Case cases[] = {{"bom doctype", bom, true},     {"sse", sse10, false},         {"empty html", empty_html, false},
                        {"xml", xml, false},            {"bom split", split_bom, true}};
  for (const auto& c : cases) {
    testing::LoopbackServer server;
    server.route("GET", "/x", c.reply);
    net::http::Request req;
    req.url = server.base_url() + "/x";
    auto client = testing::plain_test_client();
    auto r = connection::sniff_html_response(*client, req, base::never_cancelled());
    EXPECT_EQ(!r.has_value() && r.error().kind == connection::SniffError::Kind::HtmlPage, c.html) << c.name;
    if (r) {
      std::string whole;
      for (const auto& ch : c.reply.chunks) whole += ch;
      EXPECT_EQ((*r)->read_all().value_or("?"), whole) << c.name;  // every byte replayed once
    }
  }
  testing::LoopbackServer server;
  server.route("GET", "/long", Reply::text(500, "text/plain", std::string(10000, 'e')));
  net::http::Request req;
  req.url = server.base_url() + "/long";
  auto client = testing::plain_test_client();
  auto long_error = connection::sniff_html_response(*client, req, base::never_cancelled());
  EXPECT_EQ(long_error.error().llm.message.size(), 4096u);
}

TEST(LlmCompat, ValidateAcceptsMissingModelLists) {
  testing::LoopbackServer server;
  auto p = provider_for(server, ApiMode::Auto);
  server.route("GET", "/v1/models", Reply::text(405, "text/plain", ""));
  EXPECT_TRUE(p.validate(base::never_cancelled()).has_value());
  server.route("GET", "/v1/models", Reply::text(200, "text/html", "<html></html>"));
  EXPECT_TRUE(p.validate(base::never_cancelled()).has_value());
  p.endpoints = CompatEndpoints{{"", {}}, {"", {}}, {server.base_url() + "/v1/models", std::nullopt}};
  EXPECT_EQ(error_text(p.validate(base::never_cancelled()).error()), "http 200: 接口返回了 HTML 网页，请检查 API 根地址。");
  server.route("GET", "/v1/models", Reply::json(500, "down"));
  EXPECT_EQ(error_text(p.validate(base::never_cancelled()).error()), "http 500: down");
}

}  // namespace
}  // namespace nelvo::llm::compat
