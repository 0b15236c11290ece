// Voice-answer records: which one is newest, the short history of one
// session, and the sections an answer is split into.
import { bool, field, num, str } from "../lib/read";

export type AnswerState = "idle" | "recognizing" | "loading" | "streaming" | "done" | "error" | "cancelled";

export type ListenAnswer = {
  session_id: number | null;
  run: number;
  revision: number;
  state: AnswerState;
  question: string;
  response: string;
  provider: string | null;
  model: string | null;
  error: string | null;
  queued: boolean;
  image_count: number;
};

export type AnswerHistory = { latest: ListenAnswer | null; previous: ListenAnswer[] };
export type AnswerSections = { opening: string; continuation: string; clarification: string; openingReady: boolean };

const STATES = new Set<AnswerState>(["idle", "recognizing", "loading", "streaming", "done", "error", "cancelled"]);
const FINISHED = new Set<AnswerState>(["done", "error", "cancelled"]);
export const BUSY = new Set<AnswerState>(["recognizing", "loading", "streaming"]);
const KEPT = 3;

const textOrNull = (v: unknown) => (typeof v === "string" ? v : null);

// A record with missing numbers sorts before every real one.
export function readAnswer(v: unknown): ListenAnswer {
  const state = str(field(v, "state"));
  return {
    session_id: num(field(v, "session_id")) ?? null,
    run: num(field(v, "run")) ?? -1,
    revision: num(field(v, "revision")) ?? -1,
    state: STATES.has(state as AnswerState) ? (state as AnswerState) : "idle",
    question: str(field(v, "question")),
    response: str(field(v, "response")),
    provider: textOrNull(field(v, "provider")),
    model: textOrNull(field(v, "model")),
    error: textOrNull(field(v, "error")),
    queued: bool(field(v, "queued")),
    image_count: num(field(v, "image_count")) ?? 0,
  };
}

export const newer = (a: { run: number; revision: number }, b: { run: number; revision: number }) =>
  a.run > b.run || (a.run === b.run && a.revision > b.revision);

const blank = (s: string) => s.trim() === "";

export function mergeAnswer(history: AnswerHistory, incoming: ListenAnswer, cardSession: number | null): AnswerHistory {
  const latest = history.latest;
  if (latest && !newer(incoming, latest)) return history;
  if (incoming.session_id !== null && cardSession !== null && incoming.session_id !== cardSession) return history;
  if (incoming.session_id === null || !latest || incoming.session_id !== latest.session_id) {
    return { latest: incoming, previous: [] };
  }
  const previous =
    latest.run !== incoming.run && !blank(latest.response) ? [latest, ...history.previous].slice(0, KEPT) : history.previous;
  return { latest: incoming, previous };
}

const FENCE = /^\s{0,3}(`{3,}|~{3,})/;
// From a string, so the built script stays ASCII (regular expressions keep their characters).
const HEADING = new RegExp("^##[ \\t]+(继续说|需要确认)[ \\t]*\\r?$");

export function splitAnswerSections(response: string): AnswerSections {
  const lines = response.split("\n");
  const parts = { opening: [] as string[], continuation: [] as string[], clarification: [] as string[] };
  let section: keyof typeof parts = "opening";
  let fence: { ch: string; len: number } | null = null;
  let openingReady = false;
  lines.forEach((line, i) => {
    const marker = FENCE.exec(line);
    if (marker) {
      const run = marker[1];
      if (!fence) fence = { ch: run[0], len: run.length };
      else if (run[0] === fence.ch && run.length >= fence.len) fence = null;
      parts[section].push(line);
      return;
    }
    if (!fence) {
      const heading = HEADING.exec(line);
      if (heading) {
        section = heading[1] === "继续说" ? "continuation" : "clarification";
        openingReady = true;
        return;
      }
      if (section === "opening" && blank(line) && i !== lines.length - 1 && parts.opening.some((l) => !blank(l))) {
        section = "continuation";
        openingReady = true;
        return;
      }
    }
    parts[section].push(line);
  });
  const join = (l: string[]) => l.join("\n").trim();
  return {
    opening: join(parts.opening),
    continuation: join(parts.continuation),
    clarification: join(parts.clarification),
    openingReady,
  };
}

// While a new answer is being prepared the previous one stays until the new opening is complete.
export function shownAnswer(history: AnswerHistory): ListenAnswer | null {
  const latest = history.latest;
  if (!latest) return null;
  if (!blank(latest.response) && (FINISHED.has(latest.state) || splitAnswerSections(latest.response).openingReady)) {
    return latest;
  }
  if (history.previous.length) return history.previous[0];
  return blank(latest.response) ? null : latest;
}

// The history strip's names: the newest earlier answer first.
export const historyLabel = (position: number) => (position === 0 ? "上一问" : "前 " + (position + 1) + " 问");
