#include "llm/chain.hpp"

#include <gtest/gtest.h>

#include "llm/assistant.hpp"
#include "platform/session.hpp"

namespace nelvo::llm {
namespace {

struct SessionScope {
  explicit SessionScope(platform::Session s) { platform::replace_session(std::move(s)); }
  ~SessionScope() { platform::replace_session({}); }
};

platform::Session session(std::string base, std::string token, std::string model) {
  platform::Session s;
  s.base_url = std::move(base);
  s.token = std::move(token);
  s.model = std::move(model);
  return s;
}

config::Config configured() {
  config::Config c;
  c.providers.order = {"openai", "ollama", "anthropic"};
  c.providers.models["ollama"] = "llama3";
  c.prompts.screenshot = "be brief";
  return c;
}

TEST(LlmChain, SignedInToAServerTheHostedRouteIsTheOnlyOne) {
  SessionScope scope(session("https://svc.example", "tok", "model-b"));
  config::Config c = configured();
  auto chain = provider_chain(c, {{"anthropic", "k"}}, std::nullopt);
  ASSERT_EQ(chain.size(), 1u);
  EXPECT_EQ(chain[0].provider_id, "compatible");
  EXPECT_EQ(chain[0].model, "model-b");
  ASSERT_TRUE(is_hosted_route(chain[0]));
  auto* hosted = dynamic_cast<const assistant::HostedChatProvider*>(chain[0].provider.get());
  EXPECT_EQ(hosted->instructions, "be brief");
  EXPECT_EQ(hosted->workflow, "written");
  EXPECT_EQ(hosted->transcript, "");
  EXPECT_EQ(hosted->session.token, "tok");
}

TEST(LlmChain, AStoredServerWithoutATokenGivesNoRoute) {
  SessionScope scope(session("https://svc.example", "", "model-b"));
  config::Config c = configured();
  EXPECT_TRUE(provider_chain(c, {{"anthropic", "k"}}, std::nullopt).empty());
}

TEST(LlmChain, WithoutAServerTheUsableConfiguredProvidersFollowTheOrder) {
  SessionScope scope(session("", "tok", ""));
  config::Config c = configured();
  // OpenAI has no key and is left out; Ollama needs none.
  auto chain = provider_chain(c, {{"anthropic", "k"}}, std::nullopt, PublicBases{});
  ASSERT_EQ(chain.size(), 2u);
  EXPECT_EQ(chain[0].provider_id, "ollama");
  EXPECT_EQ(chain[0].model, "llama3");
  EXPECT_EQ(chain[1].provider_id, "anthropic");
  EXPECT_FALSE(is_hosted_route(chain[0]));
  c.providers.disabled = {"ollama", "anthropic"};
  EXPECT_TRUE(provider_chain(c, {{"anthropic", "k"}}, std::nullopt).empty());
}

}  // namespace
}  // namespace nelvo::llm
