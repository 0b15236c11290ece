// Screenshot answers: captures, the question prompt and its options.
import { num, str } from "../lib/read";

export type Mode = "written" | "interview";
export type QuestionKind = "algorithm" | "choice" | "coding";
export type SubmissionFormat = "leetcode" | "acm";
export type WrittenCaptureItem = { id: string; name: string; jpegBase64: string; previewUrl: string };

export const MAX_CAPTURES = 5;
export const LIMIT_TEXT = "最多累积 5 张截图，请删除后再截取";
export const LANGUAGES = ["Python", "C++", "Java", "JavaScript", "TypeScript", "Go", "Rust", "C#", "C"] as const;

export function captureItem(capture: unknown): WrittenCaptureItem | null {
  const id = num((capture as { id?: unknown } | null)?.id);
  if (id === undefined) return null;
  const c = capture as { name?: unknown; jpegBase64?: unknown };
  const jpegBase64 = str(c.jpegBase64);
  return { id: "capture-" + id, name: str(c.name), jpegBase64, previewUrl: "data:image/jpeg;base64," + jpegBase64 };
}

// The list after adding `item`: unchanged for a known id, an error at the limit.
export function addCapture(list: WrittenCaptureItem[], item: WrittenCaptureItem): WrittenCaptureItem[] | Error {
  if (list.some((c) => c.id === item.id)) return list;
  if (list.length >= MAX_CAPTURES) return new Error(LIMIT_TEXT);
  return [...list, item];
}

export const nextLanguage = (language: string) =>
  LANGUAGES[(LANGUAGES.indexOf(language as (typeof LANGUAGES)[number]) + 1) % LANGUAGES.length];

const FIRST_LINE =
  "按截图顺序合并完整题目，直接给完整答案。省略思路讲解、复杂度、边界分析、示例推演、寒暄和总结。只有题目本身明确要求的证明或计算过程才属于答案。看不清时只指出缺失的具体内容。";

export function writtenPrompt(kind: QuestionKind, language: string, format: SubmissionFormat): string {
  let second: string;
  if (kind === "choice") {
    second = "识别图片中所有选择题，只输出题号和正确选项，每题一行。单选输出一个选项，多选输出全部正确选项，不附理由。";
  } else if (kind === "coding") {
    second =
      "这是 AI Coding 提示词题。只输出可以交给编程助手执行的完整参考提示词，覆盖题目要求的目标、输入输出和约束。直接交付提示词正文，省略介绍、评价和使用说明。";
  } else {
    const formatSentence =
      format === "acm"
        ? "采用 ACM 标准输入输出格式，给出完整可运行程序。"
        : "采用 LeetCode 函数/类提交格式，严格保留截图中的函数签名和类型。";
    second =
      "这是算法编程题。只输出一个包含完整 " +
      language +
      " 代码的代码块。" +
      formatSentence +
      " 代码外不附说明，代码内只保留实现需要的内容。";
  }
  return FIRST_LINE + "\n" + second;
}

const round1 = (x: number) => Math.round(x * 10) / 10;
export const zoomIn = (z: number) => Math.min(1.5, round1(z + 0.1));
export const zoomOut = (z: number) => Math.max(0.7, round1(z - 0.1));

// Region selections: each waits for its native id; a capture may come first.
export type RegionRequest = { mode: Mode; epoch: number; early: Map<number, WrittenCaptureItem> };

export class RegionRequests {
  waiting: RegionRequest | null = null;
  byId = new Map<number, RegionRequest>();

  clear() {
    this.waiting = null;
    this.byId.clear();
  }

  // Where a "written:capture" goes: the mode to add it to, or null when it is kept early or dropped.
  route(id: number, item: WrittenCaptureItem, epochs: Record<Mode, number>): Mode | null {
    const request = this.byId.get(id);
    if (!request) {
      const w = this.waiting;
      if (w && epochs[w.mode] === w.epoch && w.early.size < 4) w.early.set(id, item);
      return null;
    }
    this.byId.delete(id);
    return epochs[request.mode] === request.epoch ? request.mode : null;
  }

  // The native id arrived: an early capture is added at once, otherwise the id waits.
  settle(request: RegionRequest, id: number): WrittenCaptureItem | null {
    this.byId.clear();
    const early = request.early.get(id);
    if (early) return early;
    this.byId.set(id, request);
    return null;
  }
}
