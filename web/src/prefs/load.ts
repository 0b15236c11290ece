// How the preferences page loads and which section a request opens.
import { subscribeEvent } from "../bridge";
import { prefsMode } from "../commands";
import { field, str } from "../lib/read";

export const LOAD_TIMEOUT_MS = 8000;

export type SettingsSection = "models" | "service" | "voice" | "presets" | "privacy" | "hotkeys";
export type PrefsMode = "onboarding" | "settings";

// The call, or a failure named after the command when it takes longer than 8 s.
// The command itself runs on.
export function withTimeout<T>(command: string, call: Promise<T>, ms = LOAD_TIMEOUT_MS): Promise<T> {
  let timer: ReturnType<typeof setTimeout> | undefined;
  const late = new Promise<never>((_, reject) => {
    timer = setTimeout(() => reject(new Error(command + " timed out")), ms);
  });
  return Promise.race([call, late]).finally(() => clearTimeout(timer));
}

// The page asks for its mode as it starts, before its code has rendered, and
// its first load takes that answer (once here, the first render shows it): the
// account screen, whose resume opens the workspace, waits for no render of
// its own. Later loads, and a first load after a newer request, ask anew.
let early: Promise<unknown> | null = null;
let earlyAnswer: { mode: PrefsMode; section: string } | null = null;

export function askModeEarly(): void {
  if (early) return;
  const asked = prefsMode();
  early = asked;
  asked.then(
    (answer) => {
      if (early === asked) earlyAnswer = readMode(answer);
    },
    () => {},  // the load that takes it sees the failure
  );
  subscribeEvent("prefs:mode", () => {
    if (early !== asked) return;
    early = null;
    earlyAnswer = null;
  }).catch(() => {});
}

// The mode the first load will take, when its answer is here already.
export function settledMode(): { mode: PrefsMode; section: string } | null {
  return earlyAnswer;
}

export function modeAnswer(): Promise<unknown> {
  const answer = early ?? prefsMode();
  early = null;
  earlyAnswer = null;
  return answer;
}

// `service` tells whether this start offers the 模型与语音 section; without it
// a request for it opens the account section.
export function sectionForRequest(text: string, service = true): SettingsSection {
  if (text.startsWith("service")) return service ? "service" : "models";
  if (text.includes("voice") || text.startsWith("recording")) return "voice";
  if (text.startsWith("privacy") || text.startsWith("bar")) return "privacy";
  if (text.startsWith("hotkeys")) return "hotkeys";
  if (text.startsWith("presets") || text.startsWith("prompts")) return "presets";
  return "models";
}

export function readMode(v: unknown): { mode: PrefsMode; section: string } {
  return {
    mode: field(v, "mode") === "onboarding" ? "onboarding" : "settings",
    section: str(field(v, "section")),
  };
}

export const WINDOW_TITLES: Record<PrefsMode, string> = {
  settings: "Orlendo — 设置",
  onboarding: "Orlendo — 登录",
};
