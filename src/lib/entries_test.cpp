#include "lib/entries.hpp"

#include <gtest/gtest.h>

#include "llm/mod.hpp"
#include "support/app_fixture.hpp"
#include "support/http_server.hpp"

namespace nelvo::lib {
namespace {

using nlohmann::json;
using testing::AppFixture;
using testing::LoopbackServer;
using testing::Reply;

// An app with a data directory whose OpenAI base is a loopback server.
struct KeyApp {
  AppFixture app;
  LoopbackServer server;
  KeyApp() {
    auto& s = app.manage_with_data();
    s.keystore.store = keystore::load_from(s.account_dir / "keys.json");
    s.provider_bases.openai = server.base_url();
  }
  json status() { return app.invoke("keystore_status").value(); }
};

TEST(DispatchKeys, OpenAiKeyIsProvedAgainstTheServiceThenStoredAsGivenAndMasked) {
  KeyApp t;
  auto& s = t.app.managed.get();
  // The proof runs with neither the configuration lock nor the key-store mutex held.
  bool locks_free = false;
  t.server.route("GET", "/v1/models", [&](const testing::RecordedRequest&) {
    std::unique_lock config(s.config->mutex, std::try_to_lock);
    std::unique_lock keys(s.keystore.mutex, std::try_to_lock);
    locks_free = config.owns_lock() && keys.owns_lock();
    return Reply::json(200, R"({"object":"list","data":[{"id":"gpt-4o"}]})");
  });
  auto reply = t.app.invoke("keystore_set_key", {{"provider", "OpenAI"}, {"key", " sk-test-1234"}});
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(*reply, (json{{"keys", json::array({json::array({"openai", "…1234"})})}}));
  EXPECT_EQ(t.status(), *reply);
  EXPECT_EQ(t.app.shell.events_named("keystore:changed").size(), 1u);

  auto requests = t.server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("authorization"), "Bearer  sk-test-1234");
  EXPECT_EQ(requests[0].path, "/v1/models");
  EXPECT_TRUE(locks_free);
  EXPECT_EQ(keystore::load_from(t.app.managed.get().account_dir / "keys.json").entries.at("openai"), " sk-test-1234");
}

TEST(DispatchKeys, RefusedKeyChangesNothing) {
  KeyApp t;
  const std::string body = R"({"error":{"message":"Incorrect API key provided"}})";
  t.server.route("GET", "/v1/models", Reply::json(401, body));
  auto reply = t.app.invoke("keystore_set_key", {{"provider", "openai"}, {"key", "sk-bad"}});
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), llm::error_text(llm::error_from_status(401, body)));
  EXPECT_EQ(t.status(), (json{{"keys", json::array()}}));
  EXPECT_TRUE(t.app.shell.events_named("keystore:changed").empty());
  EXPECT_FALSE(std::filesystem::exists(t.app.managed.get().account_dir / "keys.json"));
}

TEST(DispatchKeys, KindsComeFromTheProviderTable) {
  KeyApp t;
  for (const char* provider : {"codex", "claude-code", "Deepgram", " openai", "deepseek"}) {
    for (const char* command : {"keystore_set_key", "keystore_remove_key"}) {
      auto reply = t.app.invoke(command, {{"provider", provider}, {"key", "k-12345"}});
      ASSERT_FALSE(reply) << command << " " << provider;
      EXPECT_EQ(reply.error(), std::string("unknown provider ") + provider);
    }
  }
  EXPECT_TRUE(t.server.requests().empty());
}

TEST(DispatchKeys, CompatibleKeyBelongsToTheActiveConnection) {
  KeyApp t;
  t.app.configure([&](config::Config& c) {
    config::CompatProfile work;
    work.id = "work";
    work.base_url = t.server.base_url() + "/v1";
    work.api_mode = "chat";
    c.compat.profiles = {work};
    c.compat.active_profile_id = "work";
    c.providers.models["compatible"] = "m1";
  });
  t.server.route("GET", "/v1/models", Reply::json(200, R"({"data":[{"id":"m1"}]})"));
  auto set = t.app.invoke("keystore_set_key", {{"provider", "compatible"}, {"key", "ck-12345"}});
  ASSERT_TRUE(set) << set.error();
  EXPECT_EQ(*set, (json{{"keys", json::array({json::array({"connection:work", "…2345"})})}}));
  ASSERT_EQ(t.server.requests().size(), 1u);
  EXPECT_EQ(t.server.requests()[0].header("authorization"), "Bearer ck-12345");

  {
    auto& s = t.app.managed.get();
    std::lock_guard lock(s.keystore.mutex);
    ASSERT_TRUE(keystore::set(s.keystore.store, "compatible", "ck-legacy"));
  }
  auto removed = t.app.invoke("keystore_remove_key", {{"provider", "Compatible"}});
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_EQ(*removed, (json{{"keys", json::array({json::array({"compatible", "…gacy"})})}}));
}

}  // namespace
}  // namespace nelvo::lib
