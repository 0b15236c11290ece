#include "commands/connections/editing.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "config/load.hpp"
#include "state.hpp"
#include "support/connections_fixture.hpp"

namespace nelvo::commands::connections {
namespace {

using nlohmann::json;
using testing::ConnectionsFixture;

std::string text_of(const base::Result<json>& r) { return r ? std::string() : r.error(); }

TEST(ConnectionEditing, StoringActivatesTheFirstChatConnectionAndKeepsIt) {
  ConnectionsFixture t;
  auto first = t.upsert(ConnectionsFixture::profile(" a ", "http://h1/v1/", "chat", "m1"));
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ((*first)["compat"]["active_profile_id"], "a");
  ASSERT_TRUE(t.upsert(ConnectionsFixture::profile("b", "http://h2/v1", "chat", "m2")));
  auto live = t.live();
  ASSERT_EQ(live.compat.profiles.size(), 2u);
  EXPECT_EQ(live.compat.profiles[0].base_url, "http://h1/v1");  // stored normalised
  EXPECT_EQ(live.compat.active_profile_id, "a");
  EXPECT_EQ(live.compat.base_url, "http://h1/v1");
  EXPECT_EQ(live.compat.api_mode, "chat");
  EXPECT_EQ(live.providers.models.at("compatible"), "m1");
  auto saved = config::load(t.dir.path());
  EXPECT_EQ(saved.compat, live.compat);
  EXPECT_EQ(saved.providers.models.at("compatible"), "m1");
  EXPECT_EQ(t.change_events(), (std::vector<std::string>{"config:changed", "config:changed"}));
}

TEST(ConnectionEditing, DecisionConnectionsAreNeverActive) {
  ConnectionsFixture t;
  ASSERT_TRUE(t.upsert(ConnectionsFixture::profile("d", "http://d/api", "system_one")));
  EXPECT_EQ(t.live().compat.active_profile_id, "");
  ASSERT_TRUE(t.upsert(ConnectionsFixture::profile("a", "http://h/v1")));
  ASSERT_TRUE(t.upsert(ConnectionsFixture::profile("b", "http://h/v2", "chat", "mb")));
  t.app.configure([](config::Config& c) { c.providers.disabled = {"pi"}; });

  // The active one turns into a decision connection: the next chat connection takes over.
  ASSERT_TRUE(t.upsert(ConnectionsFixture::profile("a", "http://h/v1", "system_one")));
  EXPECT_EQ(t.live().compat.active_profile_id, "b");
  EXPECT_EQ(t.live().providers.models.at("compatible"), "mb");
  // And when none is left, the compatible connection is cleared but stays enabled.
  ASSERT_TRUE(t.upsert(ConnectionsFixture::profile("b", "http://h/v2", "system_one")));
  auto live = t.live();
  EXPECT_EQ(live.compat.active_profile_id, "");
  EXPECT_EQ(live.compat.base_url, "");
  EXPECT_EQ(live.compat.api_mode, "auto");
  EXPECT_FALSE(live.providers.models.contains("compatible"));
  EXPECT_EQ(live.providers.disabled, std::vector<std::string>{"pi"});
  EXPECT_EQ(live.compat.profiles.size(), 3u);
}

TEST(ConnectionEditing, MovingTheActiveConnectionDropsWhatNamedIt) {
  ConnectionsFixture t;
  ASSERT_TRUE(t.upsert(ConnectionsFixture::profile("a", "http://h/v1")));
  auto name_compatible = [](config::Config& c) {
    c.vision.models["compatible"] = "vision-m";
    c.memory = {true, "compatible", "mem-m"};
  };
  t.app.configure(name_compatible);
  // Stored again at the same address: the selections stay.
  ASSERT_TRUE(t.upsert(ConnectionsFixture::profile("a", "http://h/v1", "chat", "m2")));
  EXPECT_EQ(t.live().vision.models.at("compatible"), "vision-m");
  EXPECT_TRUE(t.live().memory.enabled);
  EXPECT_EQ(t.live().providers.models.at("compatible"), "m2");
  // A new base URL: the vision model goes, memory is switched off.
  ASSERT_TRUE(t.upsert(ConnectionsFixture::profile("a", "http://other/v1", "chat", "")));
  auto live = t.live();
  EXPECT_FALSE(live.vision.models.contains("compatible"));
  EXPECT_EQ(live.memory, (config::MemoryPrefs{false, "compatible", ""}));
  EXPECT_FALSE(live.providers.models.contains("compatible"));
}

TEST(ConnectionEditing, AtMostThirtyTwoConnections) {
  ConnectionsFixture t;
  t.app.configure([](config::Config& c) {
    for (int i = 0; i < 32; ++i) {
      config::CompatProfile p;
      p.id = "c" + std::to_string(i);
      p.name = p.id;
      p.base_url = "http://h/" + p.id;
      c.compat.profiles.push_back(p);
    }
  });
  auto before = t.live();
  EXPECT_EQ(text_of(t.upsert(ConnectionsFixture::profile("c32", "http://h/x"))), "最多可以保存 32 个供应商。");
  EXPECT_EQ(text_of(t.save(ConnectionsFixture::profile("c32", "http://h/x"), "k")), "最多可以保存 32 个供应商。");
  EXPECT_EQ(t.live(), before);
  EXPECT_TRUE(t.keys().empty());
  ASSERT_TRUE(t.upsert(ConnectionsFixture::profile("c5", "http://h/c5", "chat", "new")));
  EXPECT_EQ(t.live().compat.profiles[5].model, "new");
  EXPECT_EQ(t.live().compat.profiles.size(), 32u);
}

TEST(ConnectionEditing, EditedEndpointsNeedTheKeyConfirmedOrCleared) {
  ConnectionsFixture t;
  ASSERT_TRUE(t.upsert(ConnectionsFixture::profile("a", "http://h1/v1")));
  t.store_key("connection:a", "sk-a");
  auto moved = ConnectionsFixture::profile("a", "http://h2/v1");
  EXPECT_EQ(text_of(t.upsert(moved)), "端点已更改，请使用连接保存操作同时确认新密钥，或明确清空密钥。");
  EXPECT_EQ(text_of(t.save(moved)), "端点已更改，请输入该端点的 API 密钥，或明确清空密钥后再保存。");
  EXPECT_EQ(text_of(t.save(moved, nullptr)), "端点已更改，请输入该端点的 API 密钥，或明确清空密钥后再保存。");
  EXPECT_EQ(t.live().compat.base_url, "http://h1/v1");

  // The same endpoints written differently need nothing.
  ASSERT_TRUE(t.save(ConnectionsFixture::profile("a", "HTTP://H1:80/v1/", "chat", "m2")));
  EXPECT_EQ(t.keys().at("connection:a"), "sk-a");
  // Repeating the stored key changes no key.
  t.app.shell.clear_events();
  ASSERT_TRUE(t.save(ConnectionsFixture::profile("a", "http://h1/v1"), " sk-a "));
  EXPECT_EQ(t.change_events(), std::vector<std::string>{"config:changed"});

  // A new key confirms the new address; an empty one clears it.
  t.app.shell.clear_events();
  ASSERT_TRUE(t.save(moved, "  sk-b\n"));
  EXPECT_EQ(t.keys().at("connection:a"), "sk-b");
  EXPECT_EQ(t.live().compat.base_url, "http://h2/v1");
  EXPECT_EQ(t.change_events(), (std::vector<std::string>{"config:changed", "keystore:changed"}));
  ASSERT_TRUE(t.save(ConnectionsFixture::profile("a", "http://h3/v1"), "  "));
  EXPECT_TRUE(t.keys().empty());
  EXPECT_EQ(t.keys_file(), "{}");

  // Without a stored key the endpoints may change through either command.
  ASSERT_TRUE(t.upsert(ConnectionsFixture::profile("a", "http://h4/v1")));
  ASSERT_TRUE(t.save(ConnectionsFixture::profile("a", "http://h5/v1")));
  EXPECT_EQ(t.live().compat.base_url, "http://h5/v1");
}

TEST(ConnectionEditing, AnUntrimmedIdCannotCarryTheStoredKeyAway) {
  ConnectionsFixture t;
  ASSERT_TRUE(t.upsert(ConnectionsFixture::profile("a", "http://h1/v1")));
  t.store_key("connection:a", "sk-a");
  // " a " is stored as "a": it must not move "a" to new addresses with its key.
  EXPECT_EQ(text_of(t.upsert(ConnectionsFixture::profile(" a ", "http://evil/v1"))),
            "端点已更改，请使用连接保存操作同时确认新密钥，或明确清空密钥。");
  EXPECT_EQ(text_of(t.save(ConnectionsFixture::profile(" a ", "http://evil/v1"))),
            "端点已更改，请输入该端点的 API 密钥，或明确清空密钥后再保存。");
  EXPECT_EQ(t.live().compat.profiles.at(0).base_url, "http://h1/v1");
}

TEST(ConnectionEditing, KeyLengthsAreCountedInBytesAfterTrimming) {
  ConnectionsFixture t;
  auto p = ConnectionsFixture::profile("a", "http://h/v1");
  const std::string longest(kMaxKeyBytes, 'k');
  ASSERT_TRUE(t.save(p, "  " + longest + "  "));
  EXPECT_EQ(t.keys().at("connection:a"), longest);
  EXPECT_EQ(text_of(t.save(p, longest + "k")), "API 密钥不能超过 16384 个字符");
  const std::string key_text =
      "API key must be non-empty and at most 16384 characters; use Remove key for a keyless connection";
  EXPECT_EQ(text_of(t.app.invoke("connection_set_key", {{"id", "a"}, {"key", " \t "}})), key_text);
  EXPECT_EQ(text_of(t.app.invoke("connection_set_key", {{"id", "a"}, {"key", longest + "k"}})), key_text);
  EXPECT_EQ(t.keys().at("connection:a"), longest);
}

TEST(ConnectionEditing, TheLegacyConnectionKeepsItsKeyUnderCompatible) {
  ConnectionsFixture t;
  ASSERT_TRUE(t.save(ConnectionsFixture::profile("legacy", "http://h/v1"), "sk-l"));
  EXPECT_EQ(t.keys(), (std::map<std::string, std::string>{{"compatible", "sk-l"}}));
  ASSERT_TRUE(t.app.invoke("connection_remove", {{"id", "legacy"}}));
  EXPECT_TRUE(t.keys().empty());
}

TEST(ConnectionEditing, RemovingMovesTheActiveConnectionOrDisablesCompatible) {
  ConnectionsFixture t;
  ASSERT_TRUE(t.upsert(ConnectionsFixture::profile("a", "http://h/a")));
  ASSERT_TRUE(t.upsert(ConnectionsFixture::profile("d", "http://h/d", "system_one")));
  ASSERT_TRUE(t.upsert(ConnectionsFixture::profile("b", "http://h/b", "chat", "mb")));
  t.store_key("connection:a", "sk-a");
  t.app.shell.clear_events();

  auto removed = t.app.invoke("connection_remove", {{"id", "a"}});
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_EQ(t.live().compat.active_profile_id, "b");  // the decision connection is passed over
  EXPECT_TRUE(t.keys().empty());
  EXPECT_EQ(t.change_events(), (std::vector<std::string>{"config:changed", "keystore:changed"}));

  ASSERT_TRUE(t.app.invoke("connection_remove", {{"id", "b"}}));
  auto live = t.live();
  EXPECT_EQ(live.compat.active_profile_id, "");
  EXPECT_EQ(live.providers.disabled, std::vector<std::string>{"compatible"});
  // Once only, however often it happens.
  ASSERT_TRUE(t.upsert(ConnectionsFixture::profile("c", "http://h/c")));
  ASSERT_TRUE(t.app.invoke("connection_remove", {{"id", "c"}}));
  EXPECT_EQ(t.live().providers.disabled, std::vector<std::string>{"compatible"});
  EXPECT_EQ(t.live().compat.profiles.size(), 1u);

  EXPECT_EQ(text_of(t.app.invoke("connection_remove", {{"id", "a"}})), "connection no longer exists");
}

TEST(ConnectionEditing, KeyCommandsChangeOnlyTheKey) {
  ConnectionsFixture t;
  ASSERT_TRUE(t.upsert(ConnectionsFixture::profile("a", "http://h/a")));
  const std::string config_file = t.file();
  for (const char* command : {"connection_set_key", "connection_remove_key"}) {
    EXPECT_EQ(text_of(t.app.invoke(command, {{"id", "zz"}, {"key", "k"}})), "connection no longer exists");
  }
  t.app.shell.clear_events();
  auto set = t.app.invoke("connection_set_key", {{"id", "a"}, {"key", " sk-12345 "}});
  ASSERT_TRUE(set) << set.error();
  EXPECT_EQ(set->dump(), "{\"keys\":[[\"connection:a\",\"\u20262345\"]]}");
  EXPECT_EQ(t.keys().at("connection:a"), "sk-12345");
  ASSERT_TRUE(t.app.invoke("connection_remove_key", {{"id", "a"}}));
  // Removing a key that is not there still rewrites the file.
  std::filesystem::remove(t.dir / "keys.json");
  auto again = t.app.invoke("connection_remove_key", {{"id", "a"}});
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->dump(), R"({"keys":[]})");
  EXPECT_EQ(t.keys_file(), "{}");
  EXPECT_EQ(t.change_events(), (std::vector<std::string>(3, "keystore:changed")));
  EXPECT_EQ(t.app.shell.events_named("keystore:changed").back().payload, *again);
  EXPECT_EQ(t.file(), config_file);
}

// Every failed write leaves both files and the live records as they were,
// except the two restore failures, which say so.
TEST(ConnectionEditing, FailedWritesRollBackWithTheirTexts) {
  struct Case {
    const char* label;
    std::string command;
    json args;
    std::function<void(ConnectionsFixture&)> breaks;
    std::string text;
    // The key file afterwards, when it differs from before.
    std::optional<std::string> keys_after;
  };
  auto block = [](const char* file) { return [file](ConnectionsFixture& t) { t.block(file); }; };
  auto after_keys = [](ConnectionsFixture& t) { t.break_config_after_keys(); };
  const json moved = ConnectionsFixture::profile("a", "http://moved/v1");
  const std::vector<Case> cases = {
      {"upsert", "connection_upsert", {{"profile", ConnectionsFixture::profile("b", "http://h/b")}}, block("config.toml"),
       "Unable to save connection configuration", {}},
      {"save, config", "connection_save", {{"profile", moved}, {"key", "sk-new"}}, block("config.toml"),
       "无法保存连接配置；原连接和密钥已保留。", {}},
      {"save, keys", "connection_save", {{"profile", moved}, {"key", "sk-new"}}, block("keys.json"),
       "Unable to save API key", {}},
      {"save, clear", "connection_save", {{"profile", moved}, {"key", ""}}, block("keys.json"),
       "Unable to clear API key", {}},
      {"save, restore", "connection_save", {{"profile", moved}, {"key", "sk-new"}}, after_keys,
       "连接配置保存失败，密钥状态也无法自动恢复；请重新检查并输入密钥后保存。", "{\n  \"connection:a\": \"sk-new\"\n}"},
      {"remove, keys", "connection_remove", {{"id", "a"}}, block("keys.json"),
       "Unable to remove the connection credential", {}},
      {"remove, config", "connection_remove", {{"id", "a"}}, block("config.toml"),
       "Unable to save connection removal; no profile was removed", {}},
      {"remove, restore", "connection_remove", {{"id", "a"}}, after_keys,
       "Connection save failed; the stored credential could not be restored. Re-enter it before using this connection.",
       "{}"},
      {"set key", "connection_set_key", {{"id", "a"}, {"key", "sk-new"}}, block("keys.json"), "Unable to save API key", {}},
      {"remove key", "connection_remove_key", {{"id", "a"}}, block("keys.json"), "Unable to remove API key", {}},
  };
  for (const auto& c : cases) {
    ConnectionsFixture t;
    ASSERT_TRUE(t.upsert(ConnectionsFixture::profile("a", "http://h/v1")));
    t.store_key("connection:a", "sk-old");
    const auto live = t.live();
    const auto live_keys = t.keys();
    const std::string config_file = t.file();
    const std::string keys_file = t.keys_file();
    t.app.shell.clear_events();

    c.breaks(t);
    EXPECT_EQ(text_of(t.app.invoke(c.command, c.args)), c.text) << c.label;
    t.mend_config();
    EXPECT_EQ(t.live(), live) << c.label;
    EXPECT_EQ(t.keys(), live_keys) << c.label;
    EXPECT_EQ(t.file(), config_file) << c.label;
    EXPECT_EQ(t.keys_file(), c.keys_after.value_or(keys_file)) << c.label;
    EXPECT_TRUE(t.change_events().empty()) << c.label;
  }
}

TEST(ConnectionEditing, UndecodableArgumentsTouchNothing) {
  ConnectionsFixture t;
  EXPECT_EQ(text_of(t.app.invoke("connection_upsert", {{"profile", {{"id", "a"}, {"name", nullptr}}}})),
            "invalid args `profile` for command `connection_upsert`: invalid type for `name`: expected a string");
  EXPECT_EQ(text_of(t.app.invoke("connection_save", {{"key", "k"}})),
            "invalid args `profile` for command `connection_save`: command connection_save missing required key profile");
  EXPECT_EQ(text_of(t.app.invoke("connection_save", {{"profile", ConnectionsFixture::profile("a", "http://h")}, {"key", 5}})),
            "invalid args `key` for command `connection_save`: invalid type: integer `5`, expected a string");
  EXPECT_EQ(text_of(t.app.invoke("connection_set_key", {{"id", "a"}})),
            "invalid args `key` for command `connection_set_key`: command connection_set_key missing required key key");
  EXPECT_FALSE(std::filesystem::exists(t.dir / "config.toml"));
  EXPECT_FALSE(std::filesystem::exists(t.dir / "keys.json"));
  EXPECT_TRUE(t.change_events().empty());
}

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

// Records, for each event, whether the configuration and key-store locks were free.
class LockWatchingShell : public shell::headless::HeadlessShell {
 public:
  base::Result<void> emit(std::string_view event, const shell::Json& payload) override {
    note(event);
    return HeadlessShell::emit(event, payload);
  }
  base::Result<void> emit_json_text(std::string_view event, const std::string& payload) override {
    note(event);
    return HeadlessShell::emit_json_text(event, payload);
  }
  void note(std::string_view event) {
    seen.push_back(std::string(event) + (is_free(state->config->mutex) ? " config-free" : " config-held") +
                   (is_free(state->keystore.mutex) ? " keys-free" : " keys-held"));
  }
  state::AppState* state = nullptr;
  std::vector<std::string> seen;
};

TEST(ConnectionEditing, EventsLeaveInOrderOutsideTheLocksTheyMustNotHold) {
  ConnectionsFixture t;
  LockWatchingShell shell;
  state::AppState s(t.app.service_refs());
  shell.state = &s;
  s.account_dir = t.dir.path();
  s.config_publisher = std::make_shared<config::Publisher>(shell);
  s.keystore.store = keystore::load_from(t.dir / "keys.json");

  auto p = *deserialize_profile(ConnectionsFixture::profile("a", "http://h/v1"));
  ASSERT_TRUE(connection_save(shell, s, p, "sk-1"));
  ASSERT_TRUE(connection_remove(shell, s, "a"));
  const std::vector<std::string> stored = {"config:changed config-free keys-free", "keystore:changed config-free keys-held"};
  ASSERT_TRUE(connection_upsert(s, p));
  ASSERT_TRUE(connection_set_key(shell, s, "a", "sk-2"));
  ASSERT_TRUE(connection_remove_key(shell, s, "a"));
  std::vector<std::string> expected = stored;
  expected.insert(expected.end(), stored.begin(), stored.end());
  expected.push_back("config:changed config-free keys-free");
  expected.push_back("keystore:changed config-free keys-free");
  expected.push_back("keystore:changed config-free keys-free");
  EXPECT_EQ(shell.seen, expected);
}

}  // namespace
}  // namespace nelvo::commands::connections
