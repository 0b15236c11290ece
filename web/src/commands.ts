// One wrapper per native command the pages call. Each sends the command's
// name with its camelCase arguments and returns the pending result unchanged.
import { callCommand } from "./bridge";

export type Attachment = { name: string; jpegBase64: string };
export type Rect = { x: number; y: number; width: number; height: number };

const c = callCommand;

// Application core
export const keystoreStatus = () => c("keystore_status");
export const permissionsStatus = () => c("permissions_status");
export const permissionsRequestScreen = () => c("permissions_request_screen");
export const sessionList = () => c("session_list");
export const sessionGet = (id: number) => c("session_get", { id });
export const transcriptsFor = (id: number, limit?: number) => c("transcripts_for", { id, limit });
export const summaryLatest = (id: number) => c("summary_latest", { id });
export const sessionEndActive = (kind: "ask" | "listen") => c("session_end_active", { kind });
export const saveTextFile = (suggestedName: string, contents: string) =>
  c("save_text_file", { suggestedName, contents });

// Configuration and presets
export const configGet = () => c("config_get");
export const configSet = (key: string, value: unknown) => c("config_set", { key, value });
export const configResetOperationalPreferences = () => c("config_reset_operational_preferences");
export const hotkeyCaptureStart = () => c("hotkey_capture_start");
export const hotkeyCaptureCancel = () => c("hotkey_capture_cancel");
export const presetsList = () => c("presets_list");
export const presetsPaletteSelect = (id: string) => c("presets_palette_select", { id });
export const presetsPaletteClose = () => c("presets_palette_close");
export const presetsPaletteHeight = (height: number) => c("presets_palette_height", { height });

// Ask pipeline
export const askSend = (a: {
  text: string;
  withScreen?: boolean;
  listenId?: number;
  presetId?: string;
  presetLang?: string;
  attachments?: Attachment[];
}) =>
  c("ask_send", {
    text: a.text,
    withScreen: a.withScreen ?? false,
    listenId: a.listenId,
    presetId: a.presetId,
    presetLang: a.presetLang,
    attachments: a.attachments ?? [],
  });
export const askStop = (sessionId: number) => c("ask_stop", { sessionId });
export const askRuns = () => c("ask_runs");
export const askToolRespond = (run: number, callId: string, decision: "allow_once" | "always" | "deny") =>
  c("ask_tool_respond", { run, callId, decision });

// Provider connections
export const connectionList = () => c("connection_list");
export const connectionSelect = (id: string, model?: string) =>
  c("connection_select", model === undefined ? { id } : { id, model });
export const modelGetSelected = () => c("model_get_selected");

// Windows and desktop privacy
export const desktopPrivacyStatus = () => c("desktop_privacy_status");
export const desktopPrivacySet = (captureProtection: boolean, clickThrough: boolean) =>
  c("desktop_privacy_set", { captureProtection, clickThrough });
export const desktopPrivacyToggleMouse = () => c("desktop_privacy_toggle_mouse");
export const windowToggleVisibility = () => c("window_toggle_visibility");
export const mouseBindingsStatus = () => c("mouse_bindings_status");
export const mouseBindingsRecord = () => c("mouse_bindings_record");
export const mouseBindingsCancelRecord = (session: number) => c("mouse_bindings_cancel_record", { session });
export const mouseBindingsTest = (button: string) => c("mouse_bindings_test", { button });
export const alertShow = (message: string) => c("alert_show", { message });
export const alertCurrent = () => c("alert_current");
export const alertDismiss = () => c("alert_dismiss");
export const windowShowSettings = (section?: string) => c("window_show_settings", { section });
export const windowReturnToWorkspace = () => c("window_return_to_workspace");
export const prefsMode = () => c("prefs_mode");
export const windowAdjustHeight = (height: number) => c("window_adjust_height", { height });
export const windowSetChatOpen = (open: boolean) => c("window_set_chat_open", { open });
export const windowSetBarExpanded = (expanded: boolean) => c("window_set_bar_expanded", { expanded });
export const surfaceMaterial = () => c("surface_material");

// Screen capture and written mode
export const captureStatus = () => c("capture_status");
export const capturePickList = () => c("capture_pick_list");
export const capturePickSelect = (id: string) => c("capture_pick_select", { id });
export const capturePickCancel = () => c("capture_pick_cancel");
export const writtenCaptureFullscreen = () => c("written_capture_fullscreen");
export const writtenRegionBegin = () => c("written_region_begin");
export const writtenRegionCurrent = () => c("written_region_current");
export const writtenRegionFinish = (id: number, rect: Rect) => c("written_region_finish", { id, rect });
export const writtenRegionCancel = (id?: number) => c("written_region_cancel", { id });

// Meeting listening
export const listenStart = () => c("listen_start");
export const listenPause = () => c("listen_pause");
export const listenResume = () => c("listen_resume");
export const listenStatus = () => c("listen_status");
export const listenAnswerStatus = () => c("listen_answer_status");
export const listenAnswerNow = () => c("listen_answer_now");
export const listenAnswerSend = (text: string, attachments: Attachment[] = []) =>
  c("listen_answer_send", { text, attachments });
export const listenAnswerStop = () => c("listen_answer_stop");
export const listenMicrophoneStop = () => c("listen_microphone_stop");
export const listenReset = () => c("listen_reset");

// Hosted platform client
export const platformStatus = () => c("platform_status");
export const platformResume = () => c("platform_resume");
export const platformLogin = (email: string, password: string) =>
  c("platform_login", { base: "", email, password });
export const platformPublic = (action: string, payload: unknown) =>
  c("platform_public", { base: "", action, payload });
export const platformRequest = (action: string, payload: unknown = null, key: string | null = null) =>
  c("platform_request", { action, payload, key });

// The program's own account service: its 模型与语音 settings
export const serviceSettingsStatus = () => c("service_settings_status");
export const serviceSettingsGet = () => c("service_settings_get");
export const serviceSettingsChange = (change: Record<string, unknown>) => c("service_settings_change", { change });
export const serviceModelPull = (name: string) => c("service_model_pull", { name });
export const serviceModelCancel = () => c("service_model_cancel");
