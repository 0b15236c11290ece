#include "lib/commands.hpp"

#include <gtest/gtest.h>

#include <future>
#include <set>

#include "config/presets.hpp"

#include "support/app_fixture.hpp"
#include "base/log.hpp"

namespace nelvo::lib {
namespace {

using nlohmann::json;
using testing::AppFixture;

TEST(DispatchTable, EveryNameIsFoundAndOnlyByExactBytes) {
  auto table = command_table();
  ASSERT_EQ(table.size(), 141u);
  std::set<size_t> lengths;
  for (const auto& row : table) {
    EXPECT_EQ(find_command(row.name), &row) << row.name;
    lengths.insert(row.name.size());
  }
  std::set<size_t> expected{6, 26, 28, 36};
  for (size_t n = 8; n <= 24; ++n) expected.insert(n);
  EXPECT_EQ(lengths, expected);

  for (std::string name : std::vector<std::string>{"Session_list", "session_list ", " session_list", "SESSION_LIST", "sessionlist",
                           "log_j", "abcdefg", std::string(25, 'a'), std::string(27, 'a'), std::string(29, 'a'),
                           std::string(35, 'a'), std::string(37, 'a'), std::string(100000, 'a'), ""}) {
    EXPECT_EQ(find_command(name), nullptr) << name.substr(0, 40);
  }
}

TEST(DispatchTable, GateMarksMatchTheWorkspaceCommands) {
  int dropped = 0, refused = 0;
  std::vector<std::string_view> ignored;
  for (const auto& row : command_table()) {
    if (row.gate == GateRule::Dropped || row.gate == GateRule::DroppedIf) ++dropped;
    if (row.gate == GateRule::Refused || row.gate == GateRule::RefusedIf) ++refused;
    if (row.gate == GateRule::Ignored) ignored.push_back(row.name);
    if (row.gate == GateRule::Dropped || row.gate == GateRule::DroppedIf) {
      EXPECT_TRUE(row.gate_text.ends_with(" dropped while gate != Main")) << row.name;
      EXPECT_FALSE(row.log_target.empty()) << row.name;
    }
  }
  EXPECT_EQ(dropped, 17);
  EXPECT_EQ(refused, 12);
  EXPECT_EQ(ignored, std::vector<std::string_view>{"window_toggle_visibility"});
  EXPECT_EQ(find_command("capture_pick_and_start")->gate_text, find_command("capture_pick_begin")->gate_text);
}

TEST(Dispatch, UnknownAndUnbuiltNamesAnswerNotFound) {
  AppFixture app;
  app.manage();
  for (std::string name : std::vector<std::string>{"no_such_command", "Log_js", "log_js ", std::string(5000, 'x')}) {
    auto r = app.invoke(name);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Command " + name + " not found");
  }
}

TEST(Dispatch, InlineCommands) {
  AppFixture app;
  auto& s = app.manage();
  EXPECT_EQ(app.invoke("surface_material", json::object(), "prefs").value(), "none");

  base::log::Capture logs;
  EXPECT_EQ(app.invoke("log_js", {{"msg", "hello"}}).value(), nullptr);
  EXPECT_TRUE(logs.contains("[webview] hello"));

  // Without the alert window the payload is still stored and emitted.
  EXPECT_EQ(app.invoke("alert_show", {{"message", ""}}).value(), nullptr);
  EXPECT_EQ(*s.alert.read([](const auto& a) { return a; }), (json{{"message", ""}}));
  auto shown = app.shell.events_named("alert:show");
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].label, "alert");
  EXPECT_TRUE(logs.contains("windows::show_alert: alert window not created"));
  EXPECT_FALSE(app.services.called("windows::pool::show_alert"));

  ASSERT_TRUE(app.shell.create_window(::nelvo::testing::window_spec("alert")));
  EXPECT_EQ(app.invoke("alert_show", {{"message", "hi"}}).value(), nullptr);
  EXPECT_EQ(*s.alert.read([](const auto& a) { return a; }), (json{{"message", "hi"}}));
  EXPECT_TRUE(app.services.called("windows::pool::show_alert"));
}

TEST(Dispatch, CommandBeforeSetupFailsWithTheStateText) {
  AppFixture app;
  auto r = app.invoke("alert_show", {{"message", "x"}});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("state not managed for field `state` on command `alert_show`")) << r.error();
}

TEST(Dispatch, AskSendDecodesEveryArgumentInOrder) {
  AppFixture app;
  app.manage();
  app.set_gate(state::Gate::Main);
  json args = {{"text", "hi"}, {"withScreen", true}, {"listenId", 7}, {"presetId", nullptr},
               {"presetLang", "French"}, {"attachments", json::array({{{"name", "a.jpg"}, {"jpegBase64", "QQ=="}}})}};
  EXPECT_EQ(app.invoke("ask_send", args).value(), true);
  ASSERT_EQ(app.services.sends.size(), 1u);
  const auto& sent = app.services.sends[0];
  EXPECT_EQ(sent.text, "hi");
  EXPECT_EQ(sent.with_screen, true);
  EXPECT_EQ(sent.listen_id, 7);
  EXPECT_EQ(sent.preset_id, std::nullopt);
  EXPECT_EQ(sent.preset_lang, "French");
  EXPECT_EQ(sent.attachments, (std::vector<AskAttachmentInput>{{"a.jpg", "QQ=="}}));
  EXPECT_FALSE(sent.regenerate);

  // The first bad argument is reported; later ones are not looked at.
  auto r = app.invoke("ask_send", {{"withScreen", "yes"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "invalid args `text` for command `ask_send`: command ask_send missing required key text");
  r = app.invoke("ask_send", {{"text", "x"}, {"listenId", 3.0}});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("invalid args `listenId` for command `ask_send`: ")) << r.error();
  r = app.shell.invoke("bar", "ask_send", nullptr, std::vector<uint8_t>{1, 2});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "invalid args `text` for command `ask_send`: command ask_send expected a value for key text but the IPC "
            "call used a bytes payload");
  EXPECT_EQ(app.services.sends.size(), 1u);
}

TEST(Dispatch, AskSendIsDroppedOutsideTheWorkspace) {
  AppFixture app;
  app.manage();
  base::log::Capture logs;
  EXPECT_EQ(app.invoke("ask_send", {{"text", "hi"}}).value(), false);
  EXPECT_TRUE(logs.contains("ask_send dropped while gate != Main"));
  EXPECT_TRUE(app.services.sends.empty());
}

}  // namespace
}  // namespace nelvo::lib

namespace nelvo::lib {
namespace {

TEST(Dispatch, AsyncCommandsReturnAtOnceAndReplyFromTheirTask) {
  AppFixture app;
  auto& s = app.manage_with_data();
  auto guard = s.session_lifecycle->begin_operation(5);
  std::promise<base::Result<json>> replied;
  auto future = replied.get_future();
  dispatch(app.shell, app.managed, shell::InvokeRequest{"bar", "session_delete", json{{"id", 5}}, std::nullopt},
           [&](base::Result<json> r) { replied.set_value(std::move(r)); });
  // The deletion waits for the held guard inside its task; the caller is already free.
  EXPECT_EQ(future.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
  guard->release();
  ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(future.get().value(), nullptr);

  // Decoding happens in the task too, and its failure is the one reply.
  auto r = app.invoke("session_delete", {{"id", "five"}});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("invalid args `id` for command `session_delete`: ")) << r.error();
}

TEST(DispatchRows, ConfigurationAndKeyStoreCommands) {
  AppFixture app;
  app.manage_with_data();
  app.managed.get().keystore.store.path = app.managed.get().account_dir / "keys.json";
  auto cfg = app.invoke("config_get").value();
  EXPECT_EQ(cfg["app"]["accent"], "#3a7294");
  EXPECT_EQ(app.invoke("presets_list").value().size(), config::all_presets({}).size());

  EXPECT_EQ(app.invoke("keystore_status").value(), (json{{"keys", json::array()}}));
  EXPECT_TRUE(app.invoke("keystore_set_key", {{"provider", "deepgram"}, {"key", "  abcdef  "}}));
  EXPECT_EQ(app.invoke("keystore_status").value()["keys"][0][1], "…cdef");
  EXPECT_EQ(app.shell.events_named("keystore:changed").size(), 1u);
  auto r = app.invoke("keystore_set_key", {{"provider", "deepgram"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "invalid args `key` for command `keystore_set_key`: command keystore_set_key missing required key key");
  EXPECT_TRUE(app.invoke("keystore_remove_key", {{"provider", "deepgram"}}));
  EXPECT_EQ(app.invoke("keystore_status").value(), (json{{"keys", json::array()}}));
}

}  // namespace
}  // namespace nelvo::lib

namespace nelvo::lib {
namespace {

TEST(DispatchRows, AskRetryRegeneratesTheNewestUserTurn) {
  AppFixture app;
  app.manage_with_data();
  base::log::Capture logs;
  EXPECT_EQ(app.invoke("ask_retry").value(), nullptr);
  EXPECT_TRUE(logs.contains("ask_retry dropped while gate != Main"));

  app.set_gate(state::Gate::Main);
  EXPECT_EQ(app.invoke("ask_retry").value(), nullptr);  // no open ask session
  app.exec("INSERT INTO sessions (id, type, session_token, started_at, last_active_at) VALUES (1, 'ask', 'T', 1, 1)");
  app.exec("INSERT INTO messages (session_id, role, content, ts) VALUES (1, 'assistant', 'only me', 1)");
  EXPECT_EQ(app.invoke("ask_retry").value(), nullptr);  // no user turn
  EXPECT_TRUE(app.services.sends.empty());
  size_t warnings = 0;
  for (const auto& r : logs.records()) warnings += r.message == "ask::retry: no user turn to regenerate";
  EXPECT_EQ(warnings, 2u);

  app.exec(
      "INSERT INTO messages (session_id, role, content, preset, ts) VALUES (1, 'user', 'first', NULL, 2),"
      " (1, 'user', 'second', 'translate', 3), (1, 'assistant', 'answer', NULL, 4)");
  EXPECT_EQ(app.invoke("ask_retry").value(), nullptr);
  ASSERT_EQ(app.services.sends.size(), 1u);
  const auto& sent = app.services.sends[0];
  EXPECT_EQ(sent.text, "second");
  EXPECT_EQ(sent.preset_id, "translate");
  EXPECT_TRUE(sent.regenerate);
  EXPECT_EQ(sent.preset_lang, std::nullopt);
  EXPECT_EQ(sent.listen_id, std::nullopt);
  EXPECT_EQ(sent.attachments, std::nullopt);
}

}  // namespace
}  // namespace nelvo::lib

namespace nelvo::lib {
namespace {

TEST(DispatchRows, QuitStopsVoiceAndCaptureThenEndsTheLoop) {
  AppFixture app;
  app.manage();
  EXPECT_EQ(app.invoke("quit_application").value(), nullptr);
  EXPECT_EQ(app.services.calls(),
            (std::vector<std::string>{"listen::stop", "dictation::stop", "capture_control::stop_capture"}));
  EXPECT_EQ(app.shell.exit_code(), 0);
}

}  // namespace
}  // namespace nelvo::lib
