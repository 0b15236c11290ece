#include "commands/keys.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "base/fs.hpp"
#include "shell/headless/headless_shell.hpp"
#include "support/child.hpp"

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

}  // namespace
}  // namespace nelvo::commands::keys
