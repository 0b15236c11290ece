#include "llm/connection_urls.hpp"

#include <gtest/gtest.h>

namespace nelvo::llm {
namespace {

using namespace connection_urls;

const std::string kHost = "https://api.example.com";

TEST(LlmConnectionUrls, EndpointAndModelListTable) {
  struct Case {
    const char* protocol;
    const char* base_path;
    const char* endpoint;
    const char* models;
  };
  const Case cases[] = {
      {"chat", "/v1", "/v1/chat/completions", "/v1/models"},
      {"chat", "/v1/chat/completions/", "/v1/chat/completions", "/v1/models"},
      {"chat", "/openai", "/openai/chat/completions", "/openai/models"},
      {"responses", "/v1/responses", "/v1/responses", "/v1/models"},
      {"responses", "/v1/models", "/v1/models/responses", "/v1/models"},
      {"anthropic", "", "/v1/messages", "/v1/models"},
      {"anthropic", "/", "/v1/messages", "/v1/models"},
      {"anthropic", "/v1", "/v1/messages", "/v1/models"},
      {"anthropic", "/proxy", "/proxy/v1/messages", "/proxy/v1/models"},
      {"anthropic", "/proxy/messages", "/proxy/messages", "/proxy/v1/models"},
      {"gemini", "", "/v1beta/models/M:streamGenerateContent?alt=sse", "/v1beta/models"},
      {"gemini", "/v1", "/v1/models/M:streamGenerateContent?alt=sse", "/v1/models"},
      {"gemini", "/v1beta/models", "/v1beta/models/M:streamGenerateContent?alt=sse", "/v1beta/models"},
      {"gemini", "/proxy", "/proxy/v1beta/models/M:streamGenerateContent?alt=sse", "/proxy/v1beta/models"},
      {"system_one", "", "/systemone", "/models"},
      {"system_one", "/api/systemone", "/api/systemone", "/api/models"},
      {"auto", "/v1", "/v1/responses", "/v1/models"},
  };
  for (const auto& c : cases) {
    std::string base = kHost + c.base_path;
    EXPECT_EQ(endpoint_url(base, c.protocol, "M", true).value_or("?"), kHost + c.endpoint) << c.protocol << " " << c.base_path;
    EXPECT_EQ(models_url(base, c.protocol).value_or("?"), kHost + c.models) << c.protocol << " " << c.base_path;
  }
  EXPECT_EQ(*endpoint_url(kHost, "gemini", "M", false), kHost + "/v1beta/models/M:generateContent");
}

TEST(LlmConnectionUrls, RootFallbackAndGeminiModels) {
  EXPECT_EQ(*compat_endpoint_urls(kHost, "chat", "m", true),
            (UrlPair{kHost + "/v1/chat/completions", kHost + "/chat/completions"}));
  EXPECT_EQ(*compat_endpoint_urls(kHost + "/v1", "chat", "m", true), (UrlPair{kHost + "/v1/chat/completions", std::nullopt}));
  EXPECT_EQ(*compat_endpoint_urls(kHost + "/", "anthropic", "m", true), (UrlPair{kHost + "/v1/messages", std::nullopt}));
  CompatProfile root;
  root.base_url = kHost + "/";
  root.api_mode = "chat";
  EXPECT_EQ(*models_list_url(root, "chat"), (UrlPair{kHost + "/v1/models", kHost + "/models"}));

  EXPECT_EQ(*endpoint_url(kHost, "gemini", " models/gemini-2.5-pro ", true),
            kHost + "/v1beta/models/gemini-2.5-pro:streamGenerateContent?alt=sse");
  EXPECT_EQ(*endpoint_url(kHost, "gemini", "tunedModels/x", true),
            kHost + "/v1beta/models/tunedModels%2Fx:streamGenerateContent?alt=sse");
  EXPECT_EQ(endpoint_url(kHost, "gemini", "   ", true).error(), "请填写 Gemini 模型 ID。");
}

TEST(LlmConnectionUrls, AddressChecks) {
  EXPECT_EQ(trim_base_url("  https://x.example/v1/// "), "https://x.example/v1");
  EXPECT_EQ(trim_base_url("/"), "");
  const std::pair<const char*, bool> cases[] = {
      {"https://x.example/v1", true},     {"HTTPS://X.example", true},       {"  http://127.0.0.1:8080  ", true},
      {"https://user:pw@x.example", false}, {"https://x.example/?a=1", false}, {"https://x.example/?", false},
      {"https://x.example/#", false},      {"ftp://x.example", false},        {"https://x.example/\x01", false},
      {"https://x.example/a\xC2\x85" "b", false}, {"https:///path", false},        {"x.example", false},
      {"://x.example", false},
  };
  for (const auto& [text, ok] : cases) EXPECT_EQ(is_http_url(text), ok) << text;
  EXPECT_EQ(endpoint_url("ftp://x", "chat", "", false).error(), "请填写有效的 HTTP 或 HTTPS 接口地址。");
  EXPECT_EQ(normalize_mode(" chat "), "chat");
  EXPECT_EQ(normalize_mode("auto"), "responses");
  EXPECT_EQ(normalize_mode("Chat"), "responses");
}

TEST(LlmConnectionUrls, ProtocolBasesAndModelListEntries) {
  CompatProfile c;
  c.base_url = "https://main.example/v1/";
  c.api_mode = "chat";
  c.endpoints = {{"chat", "https://ignored.example"}, {"anthropic", " https://claude.example/ "}};
  EXPECT_EQ(*protocol_base_url(c, "chat"), "https://main.example/v1");
  EXPECT_EQ(*protocol_base_url(c, "anthropic"), "https://claude.example");
  c.endpoints["models"] = "https://list.example/models/";
  EXPECT_EQ(*models_list_url(c, "chat"), (UrlPair{"https://list.example/models/", std::nullopt}));
  c.endpoints["models"] = "not a url";
  EXPECT_EQ(models_list_url(c, "chat").error(), "模型列表地址必须是有效的 HTTP 或 HTTPS 地址。");
  c.endpoints["gemini"] = "nope";
  EXPECT_EQ(protocol_base_url(c, "gemini").error(), "请填写有效的 HTTP 或 HTTPS 接口地址。");
}

TEST(LlmConnectionUrls, HeaderSets) {
  using H = HeaderSet;
  EXPECT_EQ(*connection_headers("anthropic", "k", {}),
            (H{{"anthropic-version", {"2023-06-01", false}}, {"x-api-key", {"k", true}}}));
  EXPECT_EQ(*connection_headers("gemini", "k", {}), (H{{"x-goog-api-key", {"k", true}}}));
  for (const char* p : {"chat", "responses", "auto"})
    EXPECT_EQ(*connection_headers(p, "a key", {}), (H{{"authorization", {"Bearer a key", true}}})) << p;
  EXPECT_EQ(*connection_headers("chat", "   ", {}), H{});
  EXPECT_EQ(connection_headers("chat", "k\n", {}).error(), "API 密钥包含无效字符。");
  EXPECT_EQ(*connection_headers("anthropic", "k", {{"X-Api-Key", "mine"}}),
            (H{{"anthropic-version", {"2023-06-01", false}}, {"x-api-key", {"mine", true}}}));
  EXPECT_EQ(*connection_headers("chat", std::nullopt, {{"X-A", "upper"}, {"x-a", "lower"}}), (H{{"x-a", {"lower", true}}}));
  EXPECT_EQ(connection_headers("chat", std::nullopt, {{"bad name", "v"}}).error(), "请求头名称无效。");
  EXPECT_EQ(connection_headers("chat", std::nullopt, {{"x-v", "a\rb"}}).error(), "请求头的值包含无效字符。");
  auto client = build_connection_client(*connection_headers("gemini", "k", {}));
  ASSERT_TRUE(client.has_value());
  EXPECT_EQ((*client)->options().connect_timeout, std::chrono::seconds(10));
  EXPECT_FALSE((*client)->options().overall_timeout.has_value());
  EXPECT_EQ((*client)->options().default_headers.size(), 1u);
}

}  // namespace
}  // namespace nelvo::llm
