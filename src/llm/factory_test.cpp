#include "llm/factory.hpp"

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "llm/anthropic.hpp"
#include "llm/compat.hpp"
#include "llm/gemini.hpp"
#include "llm/ollama.hpp"
#include "llm/openai.hpp"
#include "support/http_server.hpp"
#include "support/llm_turn.hpp"

namespace nelvo::llm {
namespace {

template <class T>
const T& as(const base::Result<std::unique_ptr<ChatProvider>>& built) {
  EXPECT_TRUE(built.has_value()) << (built ? "" : built.error());
  auto* p = dynamic_cast<const T*>(built->get());
  EXPECT_NE(p, nullptr);
  return *p;
}

void expect_plain_client(const std::shared_ptr<const net::http::Client>& client) {
  ASSERT_NE(client, nullptr);
  EXPECT_EQ(client->options().connect_timeout, std::chrono::seconds(10));
  EXPECT_FALSE(client->options().overall_timeout.has_value());
  EXPECT_TRUE(client->options().default_headers.empty());
  EXPECT_FALSE(client->options().follow_redirects);
}

CompatPrefs with_profile(CompatProfile profile) {
  CompatPrefs prefs;
  prefs.active_profile_id = profile.id;
  prefs.profiles = {std::move(profile)};
  return prefs;
}

CompatProfile profile(std::string api_mode, TextMap model_protocols = {}) {
  CompatProfile p;
  p.id = "work";
  p.base_url = "https://conn.example/";
  p.api_mode = std::move(api_mode);
  p.model_protocols = std::move(model_protocols);
  return p;
}

TEST(LlmFactory, FixedKinds) {
  CompatPrefs none;
  auto openai_built = http_provider_factory(none, ProviderKind::OpenAi, "sk", "gpt-4o");
  const auto& openai = as<openai::OpenAiResponsesProvider>(openai_built);
  EXPECT_EQ(openai.base, "https://api.openai.com");
  EXPECT_EQ(openai.api_key, "sk");
  expect_plain_client(openai.client);

  auto claude_built = http_provider_factory(none, ProviderKind::Anthropic, "ak", "c");
  const auto& claude = as<anthropic::AnthropicProvider>(claude_built);
  EXPECT_EQ(claude.messages_url, "https://api.anthropic.com/v1/messages");
  EXPECT_EQ(claude.models_url, "https://api.anthropic.com/v1/models");
  EXPECT_EQ(claude.api_key, "ak");
  EXPECT_FALSE(claude.client_has_auth);
  expect_plain_client(claude.client);

  auto gem_built = http_provider_factory(none, ProviderKind::Gemini, "g", "gemini-2.5-pro");
  const auto& gem = as<gemini::GeminiProvider>(gem_built);
  EXPECT_EQ(gem.stream_url,
            "https://generativelanguage.googleapis.com/v1beta/models/gemini-2.5-pro:streamGenerateContent?alt=sse");
  EXPECT_EQ(gem.models_url, "https://generativelanguage.googleapis.com/v1beta/models");
  auto prefixed_built = http_provider_factory(none, ProviderKind::Gemini, "g", "models/gemini-2.5-pro");
  const auto& prefixed = as<gemini::GeminiProvider>(prefixed_built);
  EXPECT_TRUE(prefixed.stream_url.ends_with("/v1beta/models/models/gemini-2.5-pro:streamGenerateContent?alt=sse"));

  auto router_built = http_provider_factory(none, ProviderKind::OpenRouter, std::nullopt, "m");
  const auto& router = as<compat::CompatProvider>(router_built);
  EXPECT_EQ(router.base_url, "https://openrouter.ai/api/v1");
  EXPECT_EQ(router.api_mode, compat::ApiMode::Responses);
  EXPECT_EQ(router.x_title, "Nelvo");
  EXPECT_TRUE(router.require_key);
  EXPECT_FALSE(router.endpoints.has_value());

  auto local_built = http_provider_factory(none, ProviderKind::Ollama, "k", "llama3");
  const auto& local = as<ollama::OllamaProvider>(local_built);
  EXPECT_EQ(local.server, "http://127.0.0.1:11434");
  EXPECT_EQ(local.api_key, "k");

  CompatPrefs legacy;
  legacy.base_url = " https://legacy.example/v1/ ";
  legacy.api_mode = " chat ";
  legacy.profiles = {profile("chat")};
  legacy.active_profile_id = "other";
  auto plain_built = http_provider_factory(legacy, ProviderKind::Compatible, "k", "m");
  const auto& plain = as<compat::CompatProvider>(plain_built);
  EXPECT_EQ(plain.base_url, "https://legacy.example/v1");
  EXPECT_EQ(plain.api_mode, compat::ApiMode::Chat);
  EXPECT_FALSE(plain.require_key);
  EXPECT_FALSE(plain.x_title.has_value());
  expect_plain_client(plain.client);

  for (auto kind : {ProviderKind::ClaudeCode, ProviderKind::Pi, ProviderKind::Invalid}) {
    auto built = http_provider_factory(none, kind, std::nullopt, "");
    const auto& placeholder = as<AgentPlaceholderProvider>(built);
    auto turn = testing::run_turn(placeholder, {});
    EXPECT_EQ(error_text(turn.result.error()),
              "agent CLI error: agent CLIs are spawned by their own harness, not the HTTP provider factory");
    EXPECT_EQ(placeholder.validate(base::never_cancelled()).error().kind, LlmError::Kind::Cli);
  }
}

TEST(LlmFactory, ConnectionProfiles) {
  auto gem_built = http_provider_factory(with_profile(profile("chat", {{"gm", "gemini"}})), ProviderKind::Compatible, "gk", "gm");
  const auto& gem = as<gemini::GeminiProvider>(gem_built);
  EXPECT_EQ(gem.stream_url, "https://conn.example/v1beta/models/gm:streamGenerateContent?alt=sse");
  EXPECT_TRUE(gem.client_has_auth);
  EXPECT_FALSE(gem.api_key.has_value());
  ASSERT_EQ(gem.client->options().default_headers.size(), 1u);
  EXPECT_EQ(gem.client->options().default_headers[0].name, "x-goog-api-key");
  EXPECT_TRUE(gem.client->options().default_headers[0].sensitive);

  auto claude_built = http_provider_factory(with_profile(profile("anthropic")), ProviderKind::Compatible, "ak", "c");
  const auto& claude = as<anthropic::AnthropicProvider>(claude_built);
  EXPECT_EQ(claude.messages_url, "https://conn.example/v1/messages");
  EXPECT_EQ(claude.models_url, "https://conn.example/v1/models");

  auto auto_built = http_provider_factory(with_profile(profile("auto")), ProviderKind::Compatible, "k", "m");
  const auto& automatic = as<compat::CompatProvider>(auto_built);
  EXPECT_EQ(automatic.api_mode, compat::ApiMode::Auto);
  ASSERT_TRUE(automatic.endpoints.has_value());
  EXPECT_EQ(automatic.endpoints->chat,
            (connection_urls::UrlPair{"https://conn.example/v1/chat/completions", "https://conn.example/chat/completions"}));
  EXPECT_EQ(automatic.endpoints->responses,
            (connection_urls::UrlPair{"https://conn.example/v1/responses", "https://conn.example/responses"}));
  EXPECT_EQ(automatic.endpoints->models, (connection_urls::UrlPair{"https://conn.example/v1/models", "https://conn.example/models"}));
  EXPECT_FALSE(automatic.api_key.has_value());

  struct Failure {
    CompatProfile profile;
    std::optional<std::string> key;
    std::string message;
  };
  CompatProfile bad_url = profile("chat");
  bad_url.base_url = "ftp://x";
  bad_url.headers = {{"bad name", "v"}};
  CompatProfile bad_header = profile("chat");
  bad_header.headers = {{"bad name", "v"}};
  const Failure failures[] = {
      {profile("chat", {{"m", "system_one"}}), "k", "Dadiru Zuv 是决策接口，请选择对话模型。"},
      {profile(" chat "), "k", "无法识别模型的协议。"},
      {profile("chat", {{"m", ""}}), "k", "无法识别模型的协议。"},
      {bad_url, "k", "请填写有效的 HTTP 或 HTTPS 接口地址。"},
      {bad_header, "k", "请求头名称无效。"},
      {profile("chat"), "k\n", "API 密钥包含无效字符。"},
  };
  for (const auto& f : failures) {
    auto built = http_provider_factory(with_profile(f.profile), ProviderKind::Compatible, f.key, "m");
    ASSERT_FALSE(built.has_value()) << f.message;
    EXPECT_EQ(built.error(), f.message);
  }
}

TEST(LlmFactory, SecretsNeverReachLogsOrErrorTexts) {
  testing::LoopbackServer server;
  for (const char* path : {"/v1/responses", "/v1/messages", "/v1beta/models/m:streamGenerateContent", "/api/v1/responses",
                           "/c/v1/chat/completions"})
    server.route("POST", path, testing::Reply::json(500, "upstream failed"));
  PublicBases bases{server.base_url(), server.base_url(), server.base_url(), server.base_url(), server.base_url()};
  CompatProfile conn = profile("chat");
  conn.base_url = server.base_url() + "/c/v1";
  conn.headers = {{"X-Custom-Secret", "custom-SECRET-value"}};
  base::log::Capture capture;
  std::vector<std::string> errors;
  for (auto kind : {ProviderKind::OpenAi, ProviderKind::Anthropic, ProviderKind::Gemini, ProviderKind::OpenRouter}) {
    auto p = http_provider_factory({}, kind, "sk-SECRET-key", "m", bases);
    ASSERT_TRUE(p.has_value());
    errors.push_back(error_text(testing::run_turn(**p, {ChatMessage::text(ChatRole::User, "hi")}).result.error()));
  }
  auto c = http_provider_factory(with_profile(conn), ProviderKind::Compatible, "sk-SECRET-key", "m", bases);
  ASSERT_TRUE(c.has_value()) << c.error();
  errors.push_back(error_text(testing::run_turn(**c, {ChatMessage::text(ChatRole::User, "hi")}).result.error()));
  for (const auto& e : errors) EXPECT_EQ(e, "http 500: upstream failed");
  ASSERT_EQ(server.requests().size(), 5u);
  EXPECT_EQ(server.requests().back().header("x-custom-secret"), "custom-SECRET-value");
  EXPECT_FALSE(capture.records().empty());
  for (const auto& r : capture.records()) EXPECT_EQ(r.message.find("SECRET"), std::string::npos) << r.message;
}

TEST(LlmFactory, ALastTurnKeepsTheToolsButForbidsCalls) {
  testing::LoopbackServer server;
  struct Case {
    const char* name;
    ProviderKind kind;
    std::string path;
    // What the forbidding turn adds to the body; null: the tools are left out instead.
    json forbids;
    const char* member;
  };
  const std::vector<Case> cases = {
      {"responses", ProviderKind::OpenAi, "/v1/responses", "none", "tool_choice"},
      {"anthropic", ProviderKind::Anthropic, "/v1/messages", {{"type", "none"}}, "tool_choice"},
      {"gemini", ProviderKind::Gemini, "/v1beta/models/m:streamGenerateContent",
       {{"function_calling_config", {{"mode", "NONE"}}}}, "tool_config"},
      {"openrouter responses", ProviderKind::OpenRouter, "/api/v1/responses", "none", "tool_choice"},
      {"compatible chat", ProviderKind::Compatible, "/c/v1/chat/completions", "none", "tool_choice"},
      {"ollama", ProviderKind::Ollama, "/api/chat", nullptr, "tool_choice"},
  };
  for (const auto& c : cases) server.route("POST", c.path, testing::Reply::json(500, "stop here"));
  PublicBases bases{server.base_url(), server.base_url(), server.base_url(), server.base_url(), server.base_url()};
  CompatProfile conn = profile("chat");
  conn.base_url = server.base_url() + "/c/v1";
  const std::vector<ToolDef> tools = {{"read_clipboard", "Reads the clipboard", {{"type", "object"}}}};
  const std::vector<ChatMessage> messages = {ChatMessage::text(ChatRole::User, "hi")};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = http_provider_factory(c.kind == ProviderKind::Compatible ? with_profile(conn) : CompatPrefs{}, c.kind,
                                   "k", "m", bases);
    ASSERT_TRUE(p.has_value()) << p.error();
    const size_t before = server.requests().size();
    (void)(*p)->stream_chat(messages, tools, [](std::string_view) {});
    (void)(*p)->stream_chat_without_calls(messages, tools, [](std::string_view) {});
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), before + 2);
    json ordinary = json::parse(requests[before].body);
    json last = json::parse(requests[before + 1].body);
    EXPECT_TRUE(ordinary.contains("tools"));
    EXPECT_FALSE(ordinary.contains(c.member));
    if (c.forbids.is_null()) {
      EXPECT_FALSE(last.contains("tools")) << last.dump();
      EXPECT_FALSE(last.contains(c.member));
    } else {
      EXPECT_EQ(last["tools"], ordinary["tools"]);
      EXPECT_EQ(last[c.member], c.forbids) << last.dump();
    }
  }
}

}  // namespace
}  // namespace nelvo::llm
