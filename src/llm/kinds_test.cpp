#include "llm/kinds.hpp"

#include <gtest/gtest.h>

#include "platform/session.hpp"

namespace nelvo::llm {
namespace {

CompatProfile with_id(std::string id) {
  CompatProfile p;
  p.id = std::move(id);
  return p;
}

platform::Session hosted(std::string base_url, std::string token) {
  platform::Session s;
  s.base_url = std::move(base_url);
  s.token = std::move(token);
  return s;
}

TEST(LlmKinds, ParseProviderKind) {
  const std::pair<const char*, ProviderKind> cases[] = {
      {"openai", ProviderKind::OpenAi},        {"OpenAI", ProviderKind::OpenAi},
      {"CLAUDE-CODE", ProviderKind::ClaudeCode}, {"gemini-cli", ProviderKind::GeminiCli},
      {"pi", ProviderKind::Pi},                {" openai", ProviderKind::Invalid},
      {"", ProviderKind::Invalid},             {"deepgram", ProviderKind::Invalid},
  };
  for (const auto& [id, kind] : cases) EXPECT_EQ(parse_provider_kind(id), kind) << id;
  EXPECT_EQ(static_cast<int>(parse_provider_kind("compatible")), 5);
  EXPECT_TRUE(is_agent_kind(ProviderKind::ClaudeCode));
  EXPECT_FALSE(is_agent_kind(ProviderKind::Invalid));
  EXPECT_TRUE(is_http_kind(ProviderKind::Compatible));
}

TEST(LlmKinds, ModelsAndConnectionKeyIds) {
  TextMap models = {{"anthropic", ""}, {"OpenAI", "custom"}, {"gemini", " g "}};
  EXPECT_EQ(provider_model(models, "openai"), "gpt-4o");
  EXPECT_EQ(provider_model(models, "OpenAI"), "custom");
  EXPECT_EQ(provider_model(models, "anthropic"), "claude-sonnet-4-5");
  EXPECT_EQ(provider_model(models, "gemini"), " g ");
  EXPECT_EQ(provider_model(models, "openrouter"), "openai/gpt-4o-mini");
  EXPECT_EQ(provider_model(models, "ollama"), "");
  EXPECT_EQ(provider_model(models, "compatible"), "");

  CompatPrefs compat;
  EXPECT_EQ(active_connection_key_id(compat), "compatible");
  compat.profiles = {with_id("legacy"), with_id("work")};
  compat.active_profile_id = "legacy";
  EXPECT_EQ(active_connection_key_id(compat), "compatible");
  compat.active_profile_id = "work";
  EXPECT_EQ(active_connection_key_id(compat), "connection:work");
  compat.active_profile_id = "gone";
  EXPECT_EQ(active_connection_key_id(compat), "compatible");
}

TEST(LlmKinds, ProviderKeyAndTheHostedSpeechToken) {
  TextMap keys = {{"openai", "sk-1"}, {"empty", ""}, {"volcengine", "stored"}};
  platform::replace_session({});
  EXPECT_EQ(provider_key(keys, "openai"), "sk-1");
  EXPECT_EQ(provider_key(keys, "empty"), "");
  EXPECT_EQ(provider_key(keys, "OpenAI"), std::nullopt);
  EXPECT_EQ(provider_key(keys, "volcengine"), "stored");
  platform::replace_session(hosted("https://hosted.example", ""));
  EXPECT_EQ(provider_key(keys, "volcengine"), std::nullopt);
  platform::replace_session(hosted("https://hosted.example", "session-token"));
  EXPECT_EQ(provider_key(keys, "volcengine"), "session-token");
  EXPECT_EQ(provider_key(keys, "openai"), "sk-1");
  platform::replace_session({});
}

}  // namespace
}  // namespace nelvo::llm
