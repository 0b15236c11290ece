#include "commands/keys.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "base/fs.hpp"
#include "shell/headless/headless_shell.hpp"
#include "state.hpp"
#include "support/child.hpp"
#include "support/connections_fixture.hpp"
#include "support/http_server.hpp"

namespace nelvo::commands::keys {
namespace {

namespace fs = std::filesystem;

// Whether another thread could take the mutex right now.
bool is_free(std::mutex& m) {
  bool free = false;
  std::thread([&] {
    if (m.try_lock()) {
      free = true;
      m.unlock();
    }
  }).join();
  return free;
}

struct FakeProviders : ProviderKeys {
  base::Result<ChatKeyProof> prepare_chat_key(std::string_view provider_id, const std::string& key) override {
    prepared.push_back(std::string(provider_id) + "=" + key);
    if (factory_error) return base::err(*factory_error);
    return ChatKeyProof{chat_key_entry_id(provider_id), [this] {
                          lock_free_while_validating = keys && is_free(keys->mutex);
                          return list_models_error ? base::Result<void>(base::err(*list_models_error))
                                                   : base::Result<void>{};
                        }};
  }
  std::string chat_key_entry_id(std::string_view provider_id) override {
    if (provider_id == "compatible" && active_connection) return "connection:" + *active_connection;
    return std::string(provider_id);
  }
  std::vector<std::string> prepared;
  std::optional<std::string> factory_error;
  std::optional<std::string> list_models_error;
  std::optional<std::string> active_connection;
  keystore::Shared* keys = nullptr;
  bool lock_free_while_validating = false;
};

// Records whether the key-store mutex was held while each event left.
class WatchingShell : public shell::headless::HeadlessShell {
 public:
  base::Result<void> emit(std::string_view event, const shell::Json& payload) override {
    held_during_emit.push_back(!is_free(*watched));
    return HeadlessShell::emit(event, payload);
  }
  std::mutex* watched = nullptr;
  std::vector<bool> held_during_emit;
};

class KeyStoreCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    keys_.store = keystore::load_from(dir_ / "keys.json");
    providers_.keys = &keys_;
    shell_.watched = &keys_.mutex;
  }
  std::string status() { return keystore_status(keys_).value().dump(); }
  size_t changed_events() { return shell_.events_named("keystore:changed").size(); }

  testing::TempDir dir_;
  testing::ScopedEnv env_{"ORLENDO_DATA_DIR", dir_.path()};
  keystore::Shared keys_;
  FakeProviders providers_;
  WatchingShell shell_;
  int voice_refreshes_ = 0;
  Services services_{keys_, shell_, providers_, [this] { ++voice_refreshes_; }};
};

TEST_F(KeyStoreCommands, ChatKeyIsProvedThenStoredUnchangedUnderItsCanonicalId) {
  EXPECT_EQ(status(), R"({"keys":[]})");
  auto reply = keystore_set_key(services_, "OpenAI", " sk-12345 ");
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(providers_.prepared, std::vector<std::string>{"openai= sk-12345 "});
  EXPECT_TRUE(providers_.lock_free_while_validating);
  EXPECT_EQ(keystore::lookup(keys_.store, "openai"), " sk-12345 ");
  EXPECT_EQ(reply->dump(), "{\"keys\":[[\"openai\",\"\u2026345 \"]]}");
  auto events = shell_.events_named("keystore:changed");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].label, "");
  EXPECT_EQ(events[0].payload, *reply);
  EXPECT_EQ(shell_.held_during_emit, std::vector<bool>{true});
  EXPECT_EQ(keystore::load_from(dir_ / "keys.json").entries, keys_.store.entries);
  EXPECT_EQ(voice_refreshes_, 0);
}

TEST_F(KeyStoreCommands, SpeechKeysAreTrimmedAndRefreshVoiceReadiness) {
  ASSERT_TRUE(keystore_set_key(services_, "deepgram", "  dg-key\n"));
  ASSERT_TRUE(keystore_set_key(services_, "volcengine", "\tvk-1 "));
  EXPECT_EQ(keys_.store.entries, (std::map<std::string, std::string>{{"deepgram", "dg-key"}, {"volcengine", "vk-1"}}));
  EXPECT_EQ(voice_refreshes_, 2);
  ASSERT_TRUE(keystore_remove_key(services_, "deepgram"));
  EXPECT_EQ(voice_refreshes_, 3);
  EXPECT_TRUE(providers_.prepared.empty());
}

TEST_F(KeyStoreCommands, RefusedKeysChangeAndEmitNothing) {
  struct Case {
    std::string provider;
    std::string key;
    std::optional<std::string> factory_error;
    std::optional<std::string> list_models_error;
    std::string reply;
  };
  for (const auto& c : std::vector<Case>{
           {"Deepgram", "k", {}, {}, "unknown provider Deepgram"},
           {"codex", "k", {}, {}, "unknown provider codex"},
           {" openai", "k", {}, {}, "unknown provider  openai"},
           {"deepgram", "  ", {}, {}, "Deepgram API key must not be empty after trimming"},
           {"volcengine", "a b", {}, {}, "火山引擎API Key不能为空，也不能包含空格或换行"},
           {"gemini", "k", "no active connection", {}, "no active connection"},
           {"anthropic", "k", {}, "Invalid API key", "Invalid API key"},
       }) {
    providers_.factory_error = c.factory_error;
    providers_.list_models_error = c.list_models_error;
    auto reply = keystore_set_key(services_, c.provider, c.key);
    ASSERT_FALSE(reply) << c.provider;
    EXPECT_EQ(reply.error(), c.reply);
  }
  for (std::string provider : {"codex", "Deepgram", "claude-code", "whisper"}) {
    EXPECT_EQ(keystore_remove_key(services_, provider).error(), "unknown provider " + provider);
  }
  EXPECT_EQ(changed_events(), 0u);
  EXPECT_FALSE(fs::exists(dir_ / "keys.json"));
  EXPECT_EQ(voice_refreshes_, 0);
}

TEST_F(KeyStoreCommands, RemoveUsesTheActiveConnectionAndAlwaysRewrites) {
  ASSERT_TRUE(keystore::set(keys_.store, "compatible", "legacy-key"));
  ASSERT_TRUE(keystore::set(keys_.store, "connection:c1", "conn-key"));
  providers_.active_connection = "c1";
  auto reply = keystore_remove_key(services_, "Compatible");
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(keys_.store.entries, (std::map<std::string, std::string>{{"compatible", "legacy-key"}}));
  // Removing a key that is not there still rewrites the file and announces it.
  fs::remove(dir_ / "keys.json");
  ASSERT_TRUE(keystore_remove_key(services_, "ollama"));
  EXPECT_EQ(base::read_file(dir_ / "keys.json").value_or(""), "{\n  \"compatible\": \"legacy-key\"\n}");
  EXPECT_EQ(changed_events(), 2u);
  EXPECT_EQ(shell_.held_during_emit, (std::vector<bool>{true, true}));
}

TEST_F(KeyStoreCommands, FailedSaveRepliesItsTextAndKeepsTheStatus) {
  ASSERT_TRUE(keystore_set_key(services_, "openai", "sk-original"));
  std::string before = status();
  fs::remove(dir_ / "keys.json");
  fs::create_directory(dir_ / "keys.json");  // the file cannot be replaced
  EXPECT_EQ(keystore_set_key(services_, "openai", "sk-new").error(), "Unable to save API key");
  EXPECT_EQ(keystore_set_key(services_, "deepgram", "dg").error(), "Unable to save API key");
  EXPECT_EQ(keystore_remove_key(services_, "openai").error(), "Unable to remove API key");
  EXPECT_EQ(status(), before);
  EXPECT_EQ(changed_events(), 1u);
  EXPECT_EQ(voice_refreshes_, 0);
}

// ---- Through the dispatcher, against loopback model listings ----

// An OpenAI-shaped listing that accepts one key, and a compatible connection on it.
struct LiveKeys : testing::ConnectionsFixture {
  testing::LoopbackServer server;
  LiveKeys() {
    server.route("GET", "/v1/models", [](const testing::RecordedRequest& r) {
      if (r.header("authorization") != "Bearer sk-good") return testing::Reply::json(401, R"({"error":"bad key"})");
      return testing::Reply::json(200, R"({"data":[]})");
    });
    s.provider_bases.openai = server.base_url();
  }
  ~LiveKeys() { server.release(); }
  std::string validate(const std::string& provider, const std::string& key) {
    return app.invoke("model_validate_key", {{"provider", provider}, {"key", key}}).value().dump();
  }
};

TEST(ProviderKeys, ValidationRepliesAndNeverFails) {
  LiveKeys t;
  struct Case {
    std::string provider;
    std::string key;
    std::string reply;
  };
  const std::string volc_error = R"({"error":"火山引擎API Key不能为空，也不能包含空格或换行","ok":false})";
  const std::vector<Case> cases = {
      {"deepgram", "  \t", R"({"error":"Deepgram API key must not be empty after trimming","ok":false})"},
      {"deepgram", " dg ",
       R"({"message":"Deepgram key accepted after non-empty shape validation; no live provider probe was performed","ok":true})"},
      {"volcengine", "a b", volc_error},
      {"volcengine", "a\tb", volc_error},
      {"volcengine", "密钥", volc_error},
      {"volcengine", "", volc_error},
      {"volcengine", "  AKLT-123_x  ", R"({"message":"API Key格式有效；尚未发起火山引擎实际识别验证","ok":true})"},
      {"Deepgram", "k", R"({"error":"unknown provider Deepgram","ok":false})"},
      {"whisper", "k", R"({"error":"unknown provider whisper","ok":false})"},
      {"codex", "anything", R"({"error":"agent providers sign in through their own CLI — no key needed","ok":false})"},
      {"Pi", "", R"({"error":"agent providers sign in through their own CLI — no key needed","ok":false})"},
      {"openai", "sk-good", R"({"ok":true})"},
      {"OpenAI", "sk-wrong", R"({"error":"authentication failed","ok":false})"},
      {"openai", " sk-good", R"({"error":"authentication failed","ok":false})"},  // sent exactly as given
  };
  for (const auto& c : cases) EXPECT_EQ(t.validate(c.provider, c.key), c.reply) << c.provider << " " << c.key;
  EXPECT_TRUE(t.keys().empty());
  EXPECT_TRUE(t.app.shell.events_named("keystore:changed").empty());
  EXPECT_EQ(t.app.invoke("model_validate_key", {{"provider", "openai"}}).error(),
            "invalid args `key` for command `model_validate_key`: command model_validate_key missing required key key");
}

TEST(KeyStoreCommandsLive, ChecksStoreUnderTheRightEntry) {
  LiveKeys t;
  auto set = [&](const std::string& provider, const std::string& key) {
    return t.app.invoke("keystore_set_key", {{"provider", provider}, {"key", key}});
  };
  ASSERT_TRUE(set("openai", "sk-good"));
  EXPECT_EQ(set("openai", "sk-bad").error(), "authentication failed");
  EXPECT_EQ(set("pi", "k").error(), "unknown provider pi");
  EXPECT_EQ(t.keys(), (std::map<std::string, std::string>{{"openai", "sk-good"}}));
  EXPECT_FALSE(t.app.services.called("listen::refresh_voice_status"));

  // The compatible key follows the active connection.
  ASSERT_TRUE(t.upsert(testing::ConnectionsFixture::profile("work", t.server.base_url() + "/v1")));
  ASSERT_TRUE(set("compatible", "sk-good"));
  EXPECT_EQ(t.keys().at("connection:work"), "sk-good");

  ASSERT_TRUE(set("volcengine", " vk-1 "));
  EXPECT_EQ(t.keys().at("volcengine"), "vk-1");
  EXPECT_TRUE(t.app.services.called("listen::refresh_voice_status"));

  const size_t events = t.app.shell.events_named("keystore:changed").size();
  t.block("keys.json");
  EXPECT_EQ(set("openai", "sk-good").error(), "Unable to save API key");
  EXPECT_EQ(t.app.shell.events_named("keystore:changed").size(), events);
  EXPECT_EQ(t.keys().at("openai"), "sk-good");
}

}  // namespace
}  // namespace nelvo::commands::keys
