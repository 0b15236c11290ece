// What the 模型与语音 section reads from the program's own service, and its texts.
import { arr, bool, field, isObj, num, str, strList } from "../lib/read";

export type SetBy = "default" | "environment" | "service.toml" | "section";
export type Upstream = {
  id: string;
  kind: string;
  label: string;
  baseUrl: string;
  setBy: string;
  removable: boolean;
  key: string | null;
  state: string;
  message: string;
  models: string[];
};
export type OfferedModel = { id: string; vision: boolean; marked: boolean; upstream: string };
export type Pick = { model: string; readsImages: boolean } | null;
export type OllamaModel = { name: string; size: number; vision: boolean };
export type Ollama = {
  used: boolean;
  baseUrl: string;
  setBy: string;
  editable: boolean;
  found: boolean;
  message: string;
  models: OllamaModel[];
};
export type Voice = {
  recognizer: string;
  setBy: string;
  editable: boolean;
  language: string;
  key: string | null;
  failure: string | null;
  whisperCli: string | null;
  whisperFolder: string;
  whisperModels: string[];
  whisperModel: string;
};
export type Overview = {
  problems: { file: string; reason: string }[];
  upstreamsNamed: boolean;
  upstreams: Upstream[];
  models: OfferedModel[];
  picks: { written: Pick; interview: Pick };
  ollama: Ollama;
  voice: Voice;
  storeModels: string[];
};
export type PullState = { name: string; status: string; completed: number; total: number; permille: number };

const optText = (v: unknown): string | null => (typeof v === "string" ? v : null);

function readPick(v: unknown): Pick {
  if (!isObj(v) || !str(v.model)) return null;
  return { model: str(v.model), readsImages: bool(v.reads_images) };
}

export function readOverview(v: unknown): Overview {
  const o = field(v, "ollama");
  const voice = field(v, "voice");
  const whisper = field(voice, "whisper");
  return {
    problems: arr(field(v, "problems"))
      .filter(isObj)
      .map((p) => ({ file: str(p.file), reason: str(p.reason) })),
    upstreamsNamed: bool(field(v, "upstreams_named")),
    upstreams: arr(field(v, "upstreams"))
      .filter(isObj)
      .map((u) => ({
        id: str(u.id),
        kind: str(u.kind),
        label: str(u.label),
        baseUrl: str(u.base_url),
        setBy: str(u.set_by),
        removable: bool(u.removable),
        key: optText(u.key),
        state: str(u.state),
        message: str(u.message),
        models: strList(u.models),
      })),
    models: arr(field(v, "models"))
      .filter(isObj)
      .map((m) => ({ id: str(m.id), vision: bool(m.vision), marked: bool(m.marked), upstream: str(m.upstream) })),
    picks: { written: readPick(field(field(v, "picks"), "written")), interview: readPick(field(field(v, "picks"), "interview")) },
    ollama: {
      used: bool(field(o, "used")),
      baseUrl: str(field(o, "base_url")),
      setBy: str(field(o, "set_by")),
      editable: bool(field(o, "editable")),
      found: bool(field(o, "found")),
      message: str(field(o, "message")),
      models: arr(field(o, "models"))
        .filter(isObj)
        .map((m) => ({ name: str(m.name), size: num(m.size) ?? 0, vision: bool(m.vision) })),
    },
    voice: {
      recognizer: str(field(voice, "recognizer")),
      setBy: str(field(voice, "set_by")),
      editable: bool(field(voice, "editable")),
      language: str(field(voice, "language")),
      key: optText(field(voice, "key")),
      failure: optText(field(voice, "failure")),
      whisperCli: optText(field(whisper, "cli")),
      whisperFolder: str(field(whisper, "folder")),
      whisperModels: strList(field(whisper, "models")),
      whisperModel: str(field(whisper, "model")),
    },
    storeModels: strList(field(v, "store_models")),
  };
}

export function readPull(v: unknown): PullState {
  return {
    name: str(field(v, "name")),
    status: str(field(v, "status")),
    completed: num(field(v, "completed")) ?? 0,
    total: num(field(v, "total")) ?? 0,
    permille: Math.max(0, Math.min(1000, num(field(v, "permille")) ?? 0)),
  };
}

export const SET_BY_TEXT: Record<string, string> = {
  default: "自动发现",
  environment: "环境变量",
  "service.toml": "由 service.toml 设置",
  section: "在此添加",
};

export function stateText(u: Upstream): string {
  switch (u.state) {
    case "answering":
      return u.models.length ? "可用 · " + u.models.length + " 个模型" : "可用 · 暂无模型";
    case "no_key":
      return "没有密钥";
    case "not_found":
      return "未找到" + (u.message ? "：" + u.message : "");
    default:
      return "无法使用" + (u.message ? "：" + u.message : "");
  }
}

export function pickText(workflow: "written" | "interview", pick: Pick): string {
  const label = workflow === "written" ? "截图解答" : "语音回答";
  if (!pick) return label + "：暂无可用模型";
  if (workflow === "written" && !pick.readsImages) return label + "：" + pick.model + "（没有能读截图的模型，只按文字回答）";
  return label + "：" + pick.model + (workflow === "written" ? "（读截图）" : "");
}

export function sizeText(bytes: number): string {
  if (bytes >= 1e9) return (bytes / 1e9).toFixed(1) + " GB";
  if (bytes >= 1e6) return Math.round(bytes / 1e6) + " MB";
  if (bytes > 0) return Math.max(1, Math.round(bytes / 1e3)) + " KB";
  return "0 KB";
}

export function pullText(p: PullState): string {
  const sizes = p.total > 0 ? "：" + sizeText(p.completed) + " / " + sizeText(p.total) : "";
  return "正在下载 " + p.name + sizes + "（" + Math.floor(p.permille / 10) + "%）";
}

// Two names the README gives: one small model that reads screenshots, one for text.
export const SUGGESTED_MODELS: [string, string][] = [
  ["qwen2.5vl:3b", "能读截图，约 3.2 GB"],
  ["qwen2.5:3b", "只答文字，约 1.9 GB"],
];

export const PROVIDERS: [string, string][] = [
  ["openai", "OpenAI"],
  ["anthropic", "Anthropic"],
  ["gemini", "Gemini"],
  ["openrouter", "OpenRouter"],
  ["compatible", "OpenAI 兼容地址"],
];

export const RECOGNIZERS: [string, string, string][] = [
  ["pocketsphinx", "PocketSphinx（本机）", "离线，只识别英语，且较粗：在 espeak-ng 的英语语音上约 4 成的词识别正确。无需下载。"],
  ["whisper", "本机 Whisper", "离线识别中文和英语，需要 whisper-cli 和一个 Whisper 模型文件。"],
  ["deepgram", "Deepgram", "在线识别，需要 Deepgram 密钥，可设语言（如 zh、en-US）。"],
  ["volcengine", "火山引擎", "在线识别中文，需要火山引擎的密钥。"],
  ["none", "不识别", "关闭服务端的语音识别。"],
];

export const README_SECTION = "README 中“Giving the service a model”一节";
