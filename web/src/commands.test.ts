import { afterEach, describe, expect, it } from "vitest";
import * as cmd from "./commands";
import { installShell } from "./test/mockShell";

afterEach(() => {
  delete window.__ORLENDO__;
});

const a = { name: "1.jpg", jpegBase64: "AA==" };
// [call, command, arguments as sent]
const CASES: [() => Promise<unknown>, string, Record<string, unknown>][] = [
  [() => cmd.keystoreStatus(), "keystore_status", {}],
  [() => cmd.permissionsStatus(), "permissions_status", {}],
  [() => cmd.permissionsRequestScreen(), "permissions_request_screen", {}],
  [() => cmd.sessionList(), "session_list", {}],
  [() => cmd.sessionGet(3), "session_get", { id: 3 }],
  [() => cmd.transcriptsFor(3), "transcripts_for", { id: 3 }],
  [() => cmd.transcriptsFor(3, 50), "transcripts_for", { id: 3, limit: 50 }],
  [() => cmd.summaryLatest(3), "summary_latest", { id: 3 }],
  [() => cmd.sessionEndActive("ask"), "session_end_active", { kind: "ask" }],
  [() => cmd.saveTextFile("a.md", "x"), "save_text_file", { suggestedName: "a.md", contents: "x" }],
  [() => cmd.configGet(), "config_get", {}],
  [() => cmd.configSet("window.opacity", 0.5), "config_set", { key: "window.opacity", value: 0.5 }],
  [() => cmd.configResetOperationalPreferences(), "config_reset_operational_preferences", {}],
  [() => cmd.hotkeyCaptureStart(), "hotkey_capture_start", {}],
  [() => cmd.hotkeyCaptureCancel(), "hotkey_capture_cancel", {}],
  [() => cmd.presetsList(), "presets_list", {}],
  [() => cmd.presetsPaletteSelect("b:concise"), "presets_palette_select", { id: "b:concise" }],
  [() => cmd.presetsPaletteClose(), "presets_palette_close", {}],
  [() => cmd.presetsPaletteHeight(120), "presets_palette_height", { height: 120 }],
  [() => cmd.askSend({ text: "q" }), "ask_send", { text: "q", withScreen: false, attachments: [] }],
  [
    () => cmd.askSend({ text: "q", withScreen: true, listenId: 2, presetId: "b:x", presetLang: "en", attachments: [a] }),
    "ask_send",
    { text: "q", withScreen: true, listenId: 2, presetId: "b:x", presetLang: "en", attachments: [a] },
  ],
  [() => cmd.askStop(7), "ask_stop", { sessionId: 7 }],
  [() => cmd.askRuns(), "ask_runs", {}],
  [() => cmd.askToolRespond(4, "c1", "always"), "ask_tool_respond", { run: 4, callId: "c1", decision: "always" }],
  [() => cmd.connectionList(), "connection_list", {}],
  [() => cmd.connectionSelect("p1"), "connection_select", { id: "p1" }],
  [() => cmd.connectionSelect("p1", "m"), "connection_select", { id: "p1", model: "m" }],
  [() => cmd.modelGetSelected(), "model_get_selected", {}],
  [() => cmd.desktopPrivacyStatus(), "desktop_privacy_status", {}],
  [() => cmd.desktopPrivacySet(true, false), "desktop_privacy_set", { captureProtection: true, clickThrough: false }],
  [() => cmd.desktopPrivacyToggleMouse(), "desktop_privacy_toggle_mouse", {}],
  [() => cmd.windowToggleVisibility(), "window_toggle_visibility", {}],
  [() => cmd.mouseBindingsStatus(), "mouse_bindings_status", {}],
  [() => cmd.mouseBindingsRecord(), "mouse_bindings_record", {}],
  [() => cmd.mouseBindingsCancelRecord(2), "mouse_bindings_cancel_record", { session: 2 }],
  [() => cmd.mouseBindingsTest("xbutton1"), "mouse_bindings_test", { button: "xbutton1" }],
  [() => cmd.alertShow("m"), "alert_show", { message: "m" }],
  [() => cmd.alertCurrent(), "alert_current", {}],
  [() => cmd.alertDismiss(), "alert_dismiss", {}],
  [() => cmd.windowShowSettings(), "window_show_settings", {}],
  [() => cmd.windowShowSettings("privacy"), "window_show_settings", { section: "privacy" }],
  [() => cmd.windowReturnToWorkspace(), "window_return_to_workspace", {}],
  [() => cmd.prefsMode(), "prefs_mode", {}],
  [() => cmd.windowAdjustHeight(300), "window_adjust_height", { height: 300 }],
  [() => cmd.windowSetChatOpen(true), "window_set_chat_open", { open: true }],
  [() => cmd.windowSetBarExpanded(true), "window_set_bar_expanded", { expanded: true }],
  [() => cmd.surfaceMaterial(), "surface_material", {}],
  [() => cmd.captureStatus(), "capture_status", {}],
  [() => cmd.capturePickList(), "capture_pick_list", {}],
  [() => cmd.capturePickSelect("d:0"), "capture_pick_select", { id: "d:0" }],
  [() => cmd.capturePickCancel(), "capture_pick_cancel", {}],
  [() => cmd.writtenCaptureFullscreen(), "written_capture_fullscreen", {}],
  [() => cmd.writtenRegionBegin(), "written_region_begin", {}],
  [() => cmd.writtenRegionCurrent(), "written_region_current", {}],
  [
    () => cmd.writtenRegionFinish(5, { x: 0.1, y: 0.2, width: 0.3, height: 0.4 }),
    "written_region_finish",
    { id: 5, rect: { x: 0.1, y: 0.2, width: 0.3, height: 0.4 } },
  ],
  [() => cmd.writtenRegionCancel(), "written_region_cancel", {}],
  [() => cmd.writtenRegionCancel(5), "written_region_cancel", { id: 5 }],
  [() => cmd.listenStart(), "listen_start", {}],
  [() => cmd.listenPause(), "listen_pause", {}],
  [() => cmd.listenResume(), "listen_resume", {}],
  [() => cmd.listenStatus(), "listen_status", {}],
  [() => cmd.listenAnswerStatus(), "listen_answer_status", {}],
  [() => cmd.listenAnswerNow(), "listen_answer_now", {}],
  [() => cmd.listenAnswerSend("t"), "listen_answer_send", { text: "t", attachments: [] }],
  [() => cmd.listenAnswerSend("t", [a]), "listen_answer_send", { text: "t", attachments: [a] }],
  [() => cmd.listenAnswerStop(), "listen_answer_stop", {}],
  [() => cmd.listenMicrophoneStop(), "listen_microphone_stop", {}],
  [() => cmd.listenReset(), "listen_reset", {}],
  [() => cmd.platformStatus(), "platform_status", {}],
  [() => cmd.platformResume(), "platform_resume", {}],
  [() => cmd.platformLogin("a@b.c", "pw"), "platform_login", { base: "", email: "a@b.c", password: "pw" }],
  [() => cmd.platformPublic("reset", { e: 1 }), "platform_public", { base: "", action: "reset", payload: { e: 1 } }],
  [() => cmd.platformRequest("updates"), "platform_request", { action: "updates", payload: null, key: null }],
  [() => cmd.platformRequest("x", { a: 1 }, "k"), "platform_request", { action: "x", payload: { a: 1 }, key: "k" }],
  [() => cmd.serviceSettingsStatus(), "service_settings_status", {}],
  [() => cmd.serviceSettingsGet(), "service_settings_get", {}],
  [
    () => cmd.serviceSettingsChange({ action: "remove_provider", id: "openai" }),
    "service_settings_change",
    { change: { action: "remove_provider", id: "openai" } },
  ],
  [() => cmd.serviceModelPull("qwen2.5vl:3b"), "service_model_pull", { name: "qwen2.5vl:3b" }],
  [() => cmd.serviceModelCancel(), "service_model_cancel", {}],
];

describe("command wrappers", () => {
  it("cover the 72 commands the pages call", () => {
    expect(Object.keys(cmd).filter((k) => typeof (cmd as Record<string, unknown>)[k] === "function")).toHaveLength(72);
    expect(new Set(CASES.map(([, name]) => name)).size).toBe(72);
  });

  it.each(CASES.map(([call, name, args]) => [name, JSON.stringify(args), call, args] as const))(
    "%s sends %s",
    async (name, _shown, call, args) => {
      const shell = installShell({ [name]: "ok" });
      await expect(call()).resolves.toBe("ok");
      expect(shell.calls).toEqual([{ command: name, args }]);
      // Exact keys: nothing undefined or extra reaches the native side.
      expect(Object.keys(shell.calls[0].args).sort()).toEqual(Object.keys(args).sort());
    },
  );
});
