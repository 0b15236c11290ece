#include "lib/commands.hpp"

#include <array>
#include <cstdint>

#include "base/log.hpp"
#include "base/panic.hpp"
#include "base/runtime.hpp"
#include "lib/entries.hpp"
#include "lib/entries_ask.hpp"
#include "lib/entries_capture.hpp"
#include "lib/entries_connections.hpp"
#include "lib/entries_dictation.hpp"
#include "lib/entries_listen.hpp"
#include "lib/entries_service_settings.hpp"
#include "lib/entries_tools.hpp"
#include "lib/entries_voice_models.hpp"
#include "lib/entries_windows.hpp"

namespace nelvo::lib {
namespace {

constexpr CommandRow kRows[] = {
    {"keystore_remove_key", Mode::Sync, GateRule::None, "", "", invoke_keystore_remove_key},
    {"keystore_set_key", Mode::Async, GateRule::None, "", "", invoke_keystore_set_key},
    {"keystore_status", Mode::Sync, GateRule::None, "", "", invoke_keystore_status},
    {"open_devtools", Mode::Sync, GateRule::None, "", "", invoke_open_devtools},
    {"permissions_open_prefs", Mode::Sync, GateRule::None, "", "", invoke_permissions_open_prefs},
    {"permissions_request_mic", Mode::Async, GateRule::None, "", "", invoke_permissions_request_mic},
    {"permissions_request_screen", Mode::Async, GateRule::None, "", "", invoke_permissions_request_screen},
    {"permissions_status", Mode::Sync, GateRule::None, "", "", invoke_permissions_status},
    {"save_audio_file", Mode::Async, GateRule::Dropped, "save_audio_file dropped while gate != Main", "nelvo_lib::commands::files", invoke_save_audio_file},
    {"save_text_file", Mode::Async, GateRule::Dropped, "save_text_file dropped while gate != Main", "nelvo_lib::commands::files", invoke_save_text_file},
    {"session_delete", Mode::Async, GateRule::None, "", "", invoke_session_delete},
    {"session_end_active", Mode::Sync, GateRule::None, "", "", invoke_session_end_active},
    {"session_get", Mode::Sync, GateRule::None, "", "", invoke_session_get},
    {"session_list", Mode::Sync, GateRule::None, "", "", invoke_session_list},
    {"session_resume", Mode::Sync, GateRule::None, "", "", invoke_session_resume},
    {"summary_latest", Mode::Sync, GateRule::None, "", "", invoke_summary_latest},
    {"transcripts_for", Mode::Sync, GateRule::None, "", "", invoke_transcripts_for},
    {"config_get", Mode::Sync, GateRule::None, "", "", invoke_config_get},
    {"config_reset_operational_preferences", Mode::Async, GateRule::None, "", "", invoke_config_reset_operational_preferences},
    {"config_set", Mode::Async, GateRule::None, "", "", invoke_config_set},
    {"hotkey_capture_cancel", Mode::Sync, GateRule::None, "", "", invoke_hotkey_capture_cancel},
    {"hotkey_capture_start", Mode::Sync, GateRule::None, "", "", invoke_hotkey_capture_start},
    {"log_js", Mode::Sync, GateRule::None, "", "", invoke_log_js},
    {"presets_list", Mode::Sync, GateRule::None, "", "", invoke_presets_list},
    {"presets_palette_close", Mode::Sync, GateRule::Dropped, "presets_palette_close dropped while gate != Main", "nelvo_lib::commands::presets", invoke_presets_palette_close},
    {"presets_palette_height", Mode::Sync, GateRule::Dropped, "presets_palette_height dropped while gate != Main", "nelvo_lib::commands::presets", invoke_presets_palette_height},
    {"presets_palette_key", Mode::Sync, GateRule::Dropped, "presets_palette_key dropped while gate != Main", "nelvo_lib::commands::presets", invoke_presets_palette_key},
    {"presets_palette_open", Mode::Sync, GateRule::Dropped, "presets_palette_open dropped while gate != Main", "nelvo_lib::commands::presets", invoke_presets_palette_open},
    {"presets_palette_query", Mode::Sync, GateRule::Dropped, "presets_palette_query dropped while gate != Main", "nelvo_lib::commands::presets", invoke_presets_palette_query},
    {"presets_palette_select", Mode::Sync, GateRule::Dropped, "presets_palette_select dropped while gate != Main", "nelvo_lib::commands::presets", invoke_presets_palette_select},
    {"quit_application", Mode::Sync, GateRule::None, "", "", invoke_quit_application},
    {"agents_status", Mode::Async, GateRule::None, "", "", invoke_agents_status},
    {"ask_close", Mode::Sync, GateRule::None, "", "", invoke_ask_close},
    {"ask_retry", Mode::Sync, GateRule::Dropped, "ask_retry dropped while gate != Main", "nelvo_lib::commands::ask", invoke_ask_retry},
    {"ask_runs", Mode::Sync, GateRule::None, "", "", invoke_ask_runs},
    {"ask_send", Mode::Sync, GateRule::Dropped, "ask_send dropped while gate != Main", "nelvo_lib::commands::ask", invoke_ask_send},
    {"ask_send_screen_only", Mode::Sync, GateRule::Dropped, "ask_send_screen_only dropped while gate != Main", "nelvo_lib::commands::ask", invoke_ask_send_screen_only},
    {"ask_stop", Mode::Sync, GateRule::None, "", "", invoke_ask_stop},
    {"ask_tool_respond", Mode::Sync, GateRule::None, "", "", invoke_ask_tool_respond},
    {"memory_delete", Mode::Sync, GateRule::None, "", "", invoke_memory_delete},
    {"memory_history", Mode::Sync, GateRule::None, "", "", invoke_memory_history},
    {"memory_list", Mode::Sync, GateRule::None, "", "", invoke_memory_list},
    {"memory_update", Mode::Sync, GateRule::None, "", "", invoke_memory_update},
    {"mcp_reload", Mode::Async, GateRule::None, "", "", invoke_mcp_reload},
    {"mcp_status", Mode::Sync, GateRule::None, "", "", invoke_mcp_status},
    {"tool_set_disabled", Mode::Sync, GateRule::None, "", "", invoke_tool_set_disabled},
    {"tool_set_grant", Mode::Sync, GateRule::None, "", "", invoke_tool_set_grant},
    {"tools_status", Mode::Sync, GateRule::None, "", "", invoke_tools_status},
    {"connection_detect", Mode::Async, GateRule::None, "", "", invoke_connection_detect},
    {"connection_list", Mode::Async, GateRule::None, "", "", invoke_connection_list},
    {"connection_models", Mode::Async, GateRule::None, "", "", invoke_connection_models},
    {"connection_remove", Mode::Sync, GateRule::None, "", "", invoke_connection_remove},
    {"connection_remove_key", Mode::Sync, GateRule::None, "", "", invoke_connection_remove_key},
    {"connection_save", Mode::Sync, GateRule::None, "", "", invoke_connection_save},
    {"connection_select", Mode::Async, GateRule::None, "", "", invoke_connection_select},
    {"connection_set_key", Mode::Sync, GateRule::None, "", "", invoke_connection_set_key},
    {"connection_test_decision", Mode::Async, GateRule::None, "", "", invoke_connection_test_decision},
    {"connection_test_models", Mode::Async, GateRule::None, "", "", invoke_connection_test_models},
    {"connection_upsert", Mode::Sync, GateRule::None, "", "", invoke_connection_upsert},
    {"connection_validate", Mode::Async, GateRule::None, "", "", invoke_connection_validate},
    {"model_get_selected", Mode::Sync, GateRule::None, "", "", invoke_model_get_selected},
    {"model_list_available", Mode::Async, GateRule::None, "", "", invoke_model_list_available},
    {"model_set_selected", Mode::Async, GateRule::None, "", "", invoke_model_set_selected},
    {"model_validate_key", Mode::Async, GateRule::None, "", "", invoke_model_validate_key},
    {"provider_set_effort", Mode::Sync, GateRule::None, "", "", invoke_provider_set_effort},
    {"provider_set_enabled", Mode::Sync, GateRule::None, "", "", invoke_provider_set_enabled},
    {"providers_reorder", Mode::Sync, GateRule::None, "", "", invoke_providers_reorder},
    {"alert_current", Mode::Sync, GateRule::None, "", "", invoke_alert_current},
    {"alert_dismiss", Mode::Sync, GateRule::None, "", "", invoke_alert_dismiss},
    {"alert_show", Mode::Sync, GateRule::None, "", "", invoke_alert_show},
    {"bar_context_menu", Mode::Sync, GateRule::None, "", "", invoke_bar_context_menu},
    {"desktop_privacy_set", Mode::Async, GateRule::RefusedIf, "Complete setup before enabling mouse passthrough.", "", invoke_desktop_privacy_set},
    {"desktop_privacy_status", Mode::Async, GateRule::None, "", "", invoke_desktop_privacy_status},
    {"desktop_privacy_toggle_mouse", Mode::Async, GateRule::Refused, "请先完成设置，再开启鼠标穿透。", "", invoke_desktop_privacy_toggle_mouse},
    {"mouse_bindings_cancel_record", Mode::Sync, GateRule::None, "", "", invoke_mouse_bindings_cancel_record},
    {"mouse_bindings_record", Mode::Sync, GateRule::None, "", "", invoke_mouse_bindings_record},
    {"mouse_bindings_status", Mode::Sync, GateRule::None, "", "", invoke_mouse_bindings_status},
    {"mouse_bindings_test", Mode::Sync, GateRule::Refused, "请先完成首次设置，再测试侧键截图。", "", invoke_mouse_bindings_test},
    {"prefs_mode", Mode::Async, GateRule::None, "", "", invoke_prefs_mode},
    {"surface_material", Mode::Sync, GateRule::None, "", "", invoke_surface_material},
    {"window_adjust_height", Mode::Sync, GateRule::None, "", "", invoke_window_adjust_height},
    {"window_bar_edge", Mode::Sync, GateRule::None, "", "", invoke_window_bar_edge},
    {"window_focus_bar", Mode::Sync, GateRule::None, "", "", invoke_window_focus_bar},
    {"window_hide_prefs", Mode::Async, GateRule::None, "", "", invoke_window_hide_prefs},
    {"window_recenter", Mode::Sync, GateRule::None, "", "", invoke_window_recenter},
    {"window_return_to_workspace", Mode::Async, GateRule::None, "", "", invoke_window_return_to_workspace},
    {"window_set_bar_expanded", Mode::Sync, GateRule::None, "", "", invoke_window_set_bar_expanded},
    {"window_set_chat_open", Mode::Sync, GateRule::DroppedIf, "windows::set_chat_open: open dropped while gate != Main", "nelvo_lib::windows", invoke_window_set_chat_open},
    {"window_show_onboarding", Mode::Async, GateRule::None, "", "", invoke_window_show_onboarding},
    {"window_show_settings", Mode::Async, GateRule::None, "", "", invoke_window_show_settings},
    {"window_snap_edge", Mode::Sync, GateRule::None, "", "", invoke_window_snap_edge},
    {"window_toggle_all", Mode::Sync, GateRule::DroppedIf, "windows::set_chat_open: open dropped while gate != Main", "nelvo_lib::windows", invoke_window_toggle_all},
    {"window_toggle_lock", Mode::Sync, GateRule::None, "", "", invoke_window_toggle_lock},
    {"window_toggle_visibility", Mode::Sync, GateRule::Ignored, "", "", invoke_window_toggle_visibility},
    {"capture_pick_and_start", Mode::Sync, GateRule::Dropped, "capture_pick_begin dropped while gate != Main", "nelvo_lib::commands::capture", invoke_capture_pick_begin},
    {"capture_pick_begin", Mode::Sync, GateRule::Dropped, "capture_pick_begin dropped while gate != Main", "nelvo_lib::commands::capture", invoke_capture_pick_begin},
    {"capture_pick_cancel", Mode::Sync, GateRule::None, "", "", invoke_capture_pick_cancel},
    {"capture_pick_list", Mode::Sync, GateRule::Refused, "picker is only available in the main window", "", invoke_capture_pick_list},
    {"capture_pick_select", Mode::Sync, GateRule::Refused, "picker is only available in the main window", "", invoke_capture_pick_select},
    {"capture_start", Mode::Sync, GateRule::Dropped, "capture_start dropped while gate != Main", "nelvo_lib::commands::capture", invoke_capture_start},
    {"capture_status", Mode::Sync, GateRule::None, "", "", invoke_capture_status},
    {"capture_stop", Mode::Sync, GateRule::None, "", "", invoke_capture_stop},
    {"capture_toggle", Mode::Sync, GateRule::Dropped, "toggle_capture dropped while gate != Main", "nelvo_lib::commands::capture", invoke_capture_toggle},
    {"written_capture_fullscreen", Mode::Async, GateRule::Refused, "请先完成设置并允许屏幕访问", "", invoke_written_capture_fullscreen},
    {"written_region_begin", Mode::Async, GateRule::Refused, "请先完成设置并允许屏幕访问", "", invoke_written_region_begin},
    {"written_region_cancel", Mode::Sync, GateRule::None, "", "", invoke_written_region_cancel},
    {"written_region_current", Mode::Sync, GateRule::None, "", "", invoke_written_region_current},
    {"written_region_finish", Mode::Async, GateRule::Refused, "请先完成设置并允许屏幕访问", "", invoke_written_region_finish},
    {"sherpa_cancel_download", Mode::Async, GateRule::None, "", "", invoke_sherpa_cancel_download},
    {"sherpa_download", Mode::Sync, GateRule::None, "", "", invoke_sherpa_download},
    {"sherpa_remove_model", Mode::Sync, GateRule::None, "", "", invoke_sherpa_remove_model},
    {"sherpa_status", Mode::Sync, GateRule::None, "", "", invoke_sherpa_status},
    {"voice_enroll_cancel", Mode::Sync, GateRule::None, "", "", invoke_voice_enroll_cancel},
    {"voice_enroll_start", Mode::Sync, GateRule::None, "", "", invoke_voice_enroll_start},
    {"voice_enroll_stop", Mode::Sync, GateRule::None, "", "", invoke_voice_enroll_stop},
    {"voice_models_catalog", Mode::Sync, GateRule::None, "", "", invoke_voice_models_catalog},
    {"voiceprint_remove", Mode::Sync, GateRule::None, "", "", invoke_voiceprint_remove},
    {"voiceprint_status", Mode::Sync, GateRule::None, "", "", invoke_voiceprint_status},
    {"whisper_cancel_download", Mode::Async, GateRule::None, "", "", invoke_whisper_cancel_download},
    {"whisper_download", Mode::Sync, GateRule::None, "", "", invoke_whisper_download},
    {"whisper_remove_model", Mode::Sync, GateRule::None, "", "", invoke_whisper_remove_model},
    {"whisper_status", Mode::Sync, GateRule::None, "", "", invoke_whisper_status},
    {"dictation_start", Mode::Async, GateRule::Refused, "Dictation is unavailable until setup is complete", "", invoke_dictation_start},
    {"dictation_status", Mode::Sync, GateRule::None, "", "", invoke_dictation_status},
    {"dictation_stop", Mode::Async, GateRule::None, "", "", invoke_dictation_stop},
    {"listen_answer_now", Mode::Sync, GateRule::Refused, "请先完成模型设置", "", invoke_listen_answer_now},
    {"listen_answer_send", Mode::Async, GateRule::Refused, "请先完成模型设置", "", invoke_listen_answer_send},
    {"listen_answer_status", Mode::Sync, GateRule::None, "", "", invoke_listen_answer_status},
    {"listen_answer_stop", Mode::Sync, GateRule::None, "", "", invoke_listen_answer_stop},
    {"listen_microphone_stop", Mode::Async, GateRule::None, "", "", invoke_listen_microphone_stop},
    {"listen_pause", Mode::Sync, GateRule::None, "", "", invoke_listen_pause},
    {"listen_reset", Mode::Async, GateRule::None, "", "", invoke_listen_reset},
    {"listen_resume", Mode::Sync, GateRule::None, "", "", invoke_listen_resume},
    {"listen_start", Mode::Async, GateRule::Refused, "Listen is unavailable until setup is complete", "", invoke_listen_start},
    {"listen_status", Mode::Sync, GateRule::None, "", "", invoke_listen_status},
    {"listen_stop", Mode::Async, GateRule::None, "", "", invoke_listen_stop},
    {"platform_login", Mode::Async, GateRule::None, "", "", invoke_platform_login},
    {"platform_public", Mode::Async, GateRule::None, "", "", invoke_platform_public},
    {"platform_request", Mode::Async, GateRule::None, "", "", invoke_platform_request},
    {"platform_resume", Mode::Async, GateRule::None, "", "", invoke_platform_resume},
    {"platform_status", Mode::Sync, GateRule::None, "", "", invoke_platform_status},
    {"service_settings_status", Mode::Sync, GateRule::None, "", "", invoke_service_settings_status},
    {"service_settings_get", Mode::Async, GateRule::None, "", "", invoke_service_settings_get},
    {"service_settings_change", Mode::Async, GateRule::None, "", "", invoke_service_settings_change},
    {"service_model_pull", Mode::Async, GateRule::None, "", "", invoke_service_model_pull},
    {"service_model_cancel", Mode::Sync, GateRule::None, "", "", invoke_service_model_cancel},
};

constexpr size_t kMaxName = 64;

constexpr uint64_t name_lengths() {
  uint64_t lengths = 0;
  for (const auto& row : kRows) lengths |= uint64_t{1} << row.name.size();
  return lengths;
}
constexpr auto kLengths = name_lengths();

void reply_guarded(CommandContext& ctx, const shell::Reply& reply) {
  try {
    reply(ctx.row.entry(ctx));
  } catch (...) {
    // The panic hook has reported it; the page still gets its one reply.
    reply(base::err(base::report_escaped(std::current_exception())));
  }
}

}  // namespace

std::span<const CommandRow> command_table() { return kRows; }

const CommandRow* find_command(std::string_view name) {
  if (name.size() >= kMaxName || !(kLengths >> name.size() & 1)) return nullptr;
  for (const auto& row : kRows) {
    if (row.name.size() == name.size() && row.name == name) return &row;
  }
  return nullptr;
}

base::Result<state::AppState*> CommandContext::state() const {
  if (auto* s = managed.try_get()) return s;
  return base::err("state not managed for field `state` on command `" + std::string(row.name) +
                   "`. You must call `.manage()` before using this command");
}

std::optional<base::Result<Json>> CommandContext::gated(state::AppState& s, Json nothing) const {
  if (s.read_gate() == state::Gate::Main) return std::nullopt;
  switch (row.gate) {
    case GateRule::Refused:
    case GateRule::RefusedIf:
      return base::Result<Json>(base::err(std::string(row.gate_text)));
    case GateRule::Dropped:
    case GateRule::DroppedIf:
      LOG_WARN(row.log_target, "{}", row.gate_text);
      return base::Result<Json>(std::move(nothing));
    case GateRule::Ignored:
      return base::Result<Json>(std::move(nothing));
    case GateRule::None:
      return std::nullopt;
  }
  return std::nullopt;
}

void dispatch(shell::Shell& shell, state::Managed& managed, shell::InvokeRequest request, shell::Reply reply) {
  const CommandRow* row = find_command(request.command);
  if (!row || !row->entry) {
    reply(base::err("Command " + request.command + " not found"));
    return;
  }
  if (row->mode == Mode::Sync) {
    CommandContext ctx{shell, managed, *row, request, Args(row->name, request)};
    reply(row->entry(ctx));
    return;
  }
  auto ticket = managed.shell_work().enter();
  if (!ticket) {
    reply(base::err("The program is closing."));
    return;
  }
  // Arguments are decoded inside the task, so a slow command never delays the calls behind it.
  base::spawn([&shell, &managed, row, request = std::move(request), reply = std::move(reply),
               ticket = std::make_shared<base::WorkGroup::Ticket>(std::move(*ticket))] {
    base::WorkGroup::Ticket held = std::move(*ticket);  // left once the reply is out
    CommandContext ctx{shell, managed, *row, request, Args(row->name, request)};
    reply_guarded(ctx, reply);
  });
}

}  // namespace nelvo::lib
