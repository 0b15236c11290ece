// The listening status as the panel keeps it, and the texts it derives.
import { at, bool, field, isObj, num, str } from "../lib/read";

export type StatusError = { message: string; needs_setup: boolean };

export type ListenStatus = {
  state: string;
  provider: string | null;
  session_id: number | null;
  audio_file: string | null;
  turns: number;
  mic: boolean;
  error: StatusError | null;
  started_at: number | null;
  paused_secs: number;
  paused_since: number | null;
};

export const IDLE_STATUS: ListenStatus = {
  state: "idle",
  provider: null,
  session_id: null,
  audio_file: null,
  turns: 0,
  mic: false,
  error: null,
  started_at: null,
  paused_secs: 0,
  paused_since: null,
};

const textOrNull = (v: unknown) => (typeof v === "string" ? v : null);

export function readError(v: unknown): StatusError | null {
  if (!isObj(v)) return null;
  return { message: str(v.message), needs_setup: bool(v.needs_setup) };
}

// A status from a reply or a "listen:state" payload; `turns` is kept from
// `previous` when the payload has none.
export function readStatus(v: unknown, previous: ListenStatus = IDLE_STATUS): ListenStatus {
  return {
    state: str(field(v, "state"), "idle") || "idle",
    provider: textOrNull(field(v, "provider")),
    session_id: num(field(v, "session_id")) ?? null,
    audio_file: textOrNull(field(v, "audio_file")),
    turns: num(field(v, "turns")) ?? previous.turns,
    mic: bool(field(v, "mic")),
    error: readError(field(v, "error")),
    started_at: num(field(v, "started_at")) ?? null,
    paused_secs: num(field(v, "paused_secs")) ?? 0,
    paused_since: num(field(v, "paused_since")) ?? null,
  };
}

// Seconds listened; frozen at the pause moment while paused.
export function elapsedSeconds(s: ListenStatus, clock: number): number {
  if (s.started_at === null) return 0;
  return Math.max(0, (s.paused_since ?? clock) - s.started_at - s.paused_secs);
}

export type ListenSettings = { provider: string | null; model: string | null; autoAnswer: boolean; accurate: boolean };

export function readListenSettings(config: unknown): ListenSettings {
  return {
    provider: str(at(config, "models.stt_provider")) || null,
    model: str(at(config, "models.stt_model")) || null,
    autoAnswer: bool(at(config, "recording.listen_auto_answer"), true),
    accurate: bool(at(config, "recording.listen_accurate"), false),
  };
}

export function speechLabel(status: ListenStatus, settings: ListenSettings): string {
  const provider = status.provider || settings.provider || "stt";
  return settings.model ? provider + " " + settings.model : provider;
}

const ERROR_TEXTS: [RegExp, string | null][] = [
  [/HTTP (401|403)\b/, "语音连接验证失败，请重新登录后再试。"],
  [/HTTP 402\b/, "积分不足，请在账号设置中查看余额。"],
  [/HTTP 429\b/, "语音请求较多，请稍后重新开启听音。"],
  [/HTTP 5\d\d\b/, "语音服务暂不可用，请稍后重新开启听音。"],
  [/timed? out|timeout/i, "语音连接超时，请检查网络后重新开启听音。"],
  [/[\u4e00-\u9fff]/, null],
];

// What the user reads for a listening failure; Chinese texts are already meant for them.
export function listenErrorText(message: string): string {
  for (const [pattern, text] of ERROR_TEXTS) {
    if (pattern.test(message)) return text ?? message;
  }
  return "语音连接中断，请检查网络后重新开启听音。";
}

export function listenStatusText(starting: boolean, s: ListenStatus): string {
  if (starting) return "正在连接";
  if (s.state === "listening") return "听音中";
  if (s.state === "paused") return "已暂停";
  if (s.session_id !== null) return "听音已结束";
  return "未开始";
}
