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
  ASSERT_EQ(table.size(), 146u);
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

// The command table as the design gives it: name, mode, gate rule, gate text,
// and the log target of a dropped command's warning (its module's).
struct ExpectedRow {
  std::string_view name;
  Mode mode;
  GateRule gate;
  std::string_view gate_text;
  std::string_view log_target;
};
constexpr ExpectedRow kExpectedRows[] = {
      {"keystore_remove_key", Mode::Sync, GateRule::None, "", ""},
      {"keystore_set_key", Mode::Async, GateRule::None, "", ""},
      {"keystore_status", Mode::Sync, GateRule::None, "", ""},
      {"open_devtools", Mode::Sync, GateRule::None, "", ""},
      {"permissions_open_prefs", Mode::Sync, GateRule::None, "", ""},
      {"permissions_request_mic", Mode::Async, GateRule::None, "", ""},
      {"permissions_request_screen", Mode::Async, GateRule::None, "", ""},
      {"permissions_status", Mode::Sync, GateRule::None, "", ""},
      {"save_audio_file", Mode::Async, GateRule::Dropped, "save_audio_file dropped while gate != Main", "nelvo_lib::commands::files"},
      {"save_text_file", Mode::Async, GateRule::Dropped, "save_text_file dropped while gate != Main", "nelvo_lib::commands::files"},
      {"session_delete", Mode::Async, GateRule::None, "", ""},
      {"session_end_active", Mode::Sync, GateRule::None, "", ""},
      {"session_get", Mode::Sync, GateRule::None, "", ""},
      {"session_list", Mode::Sync, GateRule::None, "", ""},
      {"session_resume", Mode::Sync, GateRule::None, "", ""},
      {"summary_latest", Mode::Sync, GateRule::None, "", ""},
      {"transcripts_for", Mode::Sync, GateRule::None, "", ""},
      {"config_get", Mode::Sync, GateRule::None, "", ""},
      {"config_reset_operational_preferences", Mode::Async, GateRule::None, "", ""},
      {"config_set", Mode::Async, GateRule::None, "", ""},
      {"hotkey_capture_cancel", Mode::Sync, GateRule::None, "", ""},
      {"hotkey_capture_start", Mode::Sync, GateRule::None, "", ""},
      {"log_js", Mode::Sync, GateRule::None, "", ""},
      {"presets_list", Mode::Sync, GateRule::None, "", ""},
      {"presets_palette_close", Mode::Sync, GateRule::Dropped, "presets_palette_close dropped while gate != Main", "nelvo_lib::commands::presets"},
      {"presets_palette_height", Mode::Sync, GateRule::Dropped, "presets_palette_height dropped while gate != Main", "nelvo_lib::commands::presets"},
      {"presets_palette_key", Mode::Sync, GateRule::Dropped, "presets_palette_key dropped while gate != Main", "nelvo_lib::commands::presets"},
      {"presets_palette_open", Mode::Sync, GateRule::Dropped, "presets_palette_open dropped while gate != Main", "nelvo_lib::commands::presets"},
      {"presets_palette_query", Mode::Sync, GateRule::Dropped, "presets_palette_query dropped while gate != Main", "nelvo_lib::commands::presets"},
      {"presets_palette_select", Mode::Sync, GateRule::Dropped, "presets_palette_select dropped while gate != Main", "nelvo_lib::commands::presets"},
      {"quit_application", Mode::Sync, GateRule::None, "", ""},
      {"agents_status", Mode::Async, GateRule::None, "", ""},
      {"ask_close", Mode::Sync, GateRule::None, "", ""},
      {"ask_retry", Mode::Sync, GateRule::Dropped, "ask_retry dropped while gate != Main", "nelvo_lib::commands::ask"},
      {"ask_runs", Mode::Sync, GateRule::None, "", ""},
      {"ask_send", Mode::Sync, GateRule::Dropped, "ask_send dropped while gate != Main", "nelvo_lib::commands::ask"},
      {"ask_send_screen_only", Mode::Sync, GateRule::Dropped, "ask_send_screen_only dropped while gate != Main", "nelvo_lib::commands::ask"},
      {"ask_stop", Mode::Sync, GateRule::None, "", ""},
      {"ask_tool_respond", Mode::Sync, GateRule::None, "", ""},
      {"memory_delete", Mode::Sync, GateRule::None, "", ""},
      {"memory_history", Mode::Sync, GateRule::None, "", ""},
      {"memory_list", Mode::Sync, GateRule::None, "", ""},
      {"memory_update", Mode::Sync, GateRule::None, "", ""},
      {"mcp_reload", Mode::Async, GateRule::None, "", ""},
      {"mcp_status", Mode::Sync, GateRule::None, "", ""},
      {"tool_set_disabled", Mode::Sync, GateRule::None, "", ""},
      {"tool_set_grant", Mode::Sync, GateRule::None, "", ""},
      {"tools_status", Mode::Sync, GateRule::None, "", ""},
      {"connection_detect", Mode::Async, GateRule::None, "", ""},
      {"connection_list", Mode::Async, GateRule::None, "", ""},
      {"connection_models", Mode::Async, GateRule::None, "", ""},
      {"connection_remove", Mode::Sync, GateRule::None, "", ""},
      {"connection_remove_key", Mode::Sync, GateRule::None, "", ""},
      {"connection_save", Mode::Sync, GateRule::None, "", ""},
      {"connection_select", Mode::Async, GateRule::None, "", ""},
      {"connection_set_key", Mode::Sync, GateRule::None, "", ""},
      {"connection_test_decision", Mode::Async, GateRule::None, "", ""},
      {"connection_test_models", Mode::Async, GateRule::None, "", ""},
      {"connection_upsert", Mode::Sync, GateRule::None, "", ""},
      {"connection_validate", Mode::Async, GateRule::None, "", ""},
      {"model_get_selected", Mode::Sync, GateRule::None, "", ""},
      {"model_list_available", Mode::Async, GateRule::None, "", ""},
      {"model_set_selected", Mode::Async, GateRule::None, "", ""},
      {"model_validate_key", Mode::Async, GateRule::None, "", ""},
      {"provider_set_effort", Mode::Sync, GateRule::None, "", ""},
      {"provider_set_enabled", Mode::Sync, GateRule::None, "", ""},
      {"providers_reorder", Mode::Sync, GateRule::None, "", ""},
      {"alert_current", Mode::Sync, GateRule::None, "", ""},
      {"alert_dismiss", Mode::Sync, GateRule::None, "", ""},
      {"alert_show", Mode::Sync, GateRule::None, "", ""},
      {"bar_context_menu", Mode::Sync, GateRule::None, "", ""},
      {"desktop_privacy_set", Mode::Async, GateRule::RefusedIf, "Complete setup before enabling mouse passthrough.", ""},
      {"desktop_privacy_status", Mode::Async, GateRule::None, "", ""},
      {"desktop_privacy_toggle_mouse", Mode::Async, GateRule::Refused, "请先完成设置，再开启鼠标穿透。", ""},
      {"mouse_bindings_cancel_record", Mode::Sync, GateRule::None, "", ""},
      {"mouse_bindings_record", Mode::Sync, GateRule::None, "", ""},
      {"mouse_bindings_status", Mode::Sync, GateRule::None, "", ""},
      {"mouse_bindings_test", Mode::Sync, GateRule::Refused, "请先完成首次设置，再测试侧键截图。", ""},
      {"prefs_mode", Mode::Async, GateRule::None, "", ""},
      {"surface_material", Mode::Sync, GateRule::None, "", ""},
      {"window_adjust_height", Mode::Sync, GateRule::None, "", ""},
      {"window_bar_edge", Mode::Sync, GateRule::None, "", ""},
      {"window_focus_bar", Mode::Sync, GateRule::None, "", ""},
      {"window_hide_prefs", Mode::Async, GateRule::None, "", ""},
      {"window_recenter", Mode::Sync, GateRule::None, "", ""},
      {"window_return_to_workspace", Mode::Async, GateRule::None, "", ""},
      {"window_set_bar_expanded", Mode::Sync, GateRule::None, "", ""},
      {"window_set_chat_open", Mode::Sync, GateRule::DroppedIf, "windows::set_chat_open: open dropped while gate != Main", "nelvo_lib::windows"},
      {"window_show_onboarding", Mode::Async, GateRule::None, "", ""},
      {"window_show_settings", Mode::Async, GateRule::None, "", ""},
      {"window_snap_edge", Mode::Sync, GateRule::None, "", ""},
      {"window_toggle_all", Mode::Sync, GateRule::DroppedIf, "windows::set_chat_open: open dropped while gate != Main", "nelvo_lib::windows"},
      {"window_toggle_lock", Mode::Sync, GateRule::None, "", ""},
      {"window_toggle_visibility", Mode::Sync, GateRule::Ignored, "", ""},
      {"capture_pick_and_start", Mode::Sync, GateRule::Dropped, "capture_pick_begin dropped while gate != Main", "nelvo_lib::commands::capture"},
      {"capture_pick_begin", Mode::Sync, GateRule::Dropped, "capture_pick_begin dropped while gate != Main", "nelvo_lib::commands::capture"},
      {"capture_pick_cancel", Mode::Sync, GateRule::None, "", ""},
      {"capture_pick_list", Mode::Sync, GateRule::Refused, "picker is only available in the main window", ""},
      {"capture_pick_select", Mode::Sync, GateRule::Refused, "picker is only available in the main window", ""},
      {"capture_start", Mode::Sync, GateRule::Dropped, "capture_start dropped while gate != Main", "nelvo_lib::commands::capture"},
      {"capture_status", Mode::Sync, GateRule::None, "", ""},
      {"capture_stop", Mode::Sync, GateRule::None, "", ""},
      {"capture_toggle", Mode::Sync, GateRule::Dropped, "toggle_capture dropped while gate != Main", "nelvo_lib::commands::capture"},
      {"written_capture_fullscreen", Mode::Async, GateRule::Refused, "请先完成设置并允许屏幕访问", ""},
      {"written_region_begin", Mode::Async, GateRule::Refused, "请先完成设置并允许屏幕访问", ""},
      {"written_region_cancel", Mode::Sync, GateRule::None, "", ""},
      {"written_region_current", Mode::Sync, GateRule::None, "", ""},
      {"written_region_finish", Mode::Async, GateRule::Refused, "请先完成设置并允许屏幕访问", ""},
      {"sherpa_cancel_download", Mode::Async, GateRule::None, "", ""},
      {"sherpa_download", Mode::Sync, GateRule::None, "", ""},
      {"sherpa_remove_model", Mode::Sync, GateRule::None, "", ""},
      {"sherpa_status", Mode::Sync, GateRule::None, "", ""},
      {"voice_enroll_cancel", Mode::Sync, GateRule::None, "", ""},
      {"voice_enroll_start", Mode::Sync, GateRule::None, "", ""},
      {"voice_enroll_stop", Mode::Sync, GateRule::None, "", ""},
      {"voice_models_catalog", Mode::Sync, GateRule::None, "", ""},
      {"voiceprint_remove", Mode::Sync, GateRule::None, "", ""},
      {"voiceprint_status", Mode::Sync, GateRule::None, "", ""},
      {"whisper_cancel_download", Mode::Async, GateRule::None, "", ""},
      {"whisper_download", Mode::Sync, GateRule::None, "", ""},
      {"whisper_remove_model", Mode::Sync, GateRule::None, "", ""},
      {"whisper_status", Mode::Sync, GateRule::None, "", ""},
      {"dictation_start", Mode::Async, GateRule::Refused, "Dictation is unavailable until setup is complete", ""},
      {"dictation_status", Mode::Sync, GateRule::None, "", ""},
      {"dictation_stop", Mode::Async, GateRule::None, "", ""},
      {"listen_answer_now", Mode::Sync, GateRule::Refused, "请先完成模型设置", ""},
      {"listen_answer_send", Mode::Async, GateRule::Refused, "请先完成模型设置", ""},
      {"listen_answer_status", Mode::Sync, GateRule::None, "", ""},
      {"listen_answer_stop", Mode::Sync, GateRule::None, "", ""},
      {"listen_microphone_stop", Mode::Async, GateRule::None, "", ""},
      {"listen_pause", Mode::Sync, GateRule::None, "", ""},
      {"listen_reset", Mode::Async, GateRule::None, "", ""},
      {"listen_resume", Mode::Sync, GateRule::None, "", ""},
      {"listen_start", Mode::Async, GateRule::Refused, "Listen is unavailable until setup is complete", ""},
      {"listen_status", Mode::Sync, GateRule::None, "", ""},
      {"listen_stop", Mode::Async, GateRule::None, "", ""},
      {"platform_login", Mode::Async, GateRule::None, "", ""},
      {"platform_public", Mode::Async, GateRule::None, "", ""},
      {"platform_request", Mode::Async, GateRule::None, "", ""},
      {"platform_resume", Mode::Async, GateRule::None, "", ""},
      {"platform_status", Mode::Sync, GateRule::None, "", ""},
      {"service_settings_status", Mode::Sync, GateRule::None, "", ""},
      {"service_settings_get", Mode::Async, GateRule::None, "", ""},
      {"service_settings_change", Mode::Async, GateRule::None, "", ""},
      {"service_model_pull", Mode::Async, GateRule::None, "", ""},
      {"service_model_cancel", Mode::Sync, GateRule::None, "", ""},
};

TEST(DispatchTable, EveryRowMatchesTheDesignTable) {
  auto table = command_table();
  ASSERT_EQ(table.size(), std::size(kExpectedRows));
  for (size_t i = 0; i < table.size(); ++i) {
    const CommandRow& row = table[i];
    const ExpectedRow& want = kExpectedRows[i];
    EXPECT_EQ(row.name, want.name) << i;
    EXPECT_EQ(row.mode, want.mode) << want.name;
    EXPECT_EQ(row.gate, want.gate) << want.name;
    EXPECT_EQ(row.gate_text, want.gate_text) << want.name;
    EXPECT_EQ(row.log_target, want.log_target) << want.name;
  }
  // The two picker names lead to the same entry.
  EXPECT_EQ(find_command("capture_pick_and_start")->entry, find_command("capture_pick_begin")->entry);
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
