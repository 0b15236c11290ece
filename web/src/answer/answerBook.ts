// What an answer view holds and how the ask events change it. Kept apart from
// rendering so every event is applied to the newest state in order.
import { arr, field, isObj, num, obj, str } from "../lib/read";

export type ChatMessage = { role: "user" | "assistant"; content: string; ts?: number };
export type Approval = { call_id: string; tool: string; summary: string; run?: number };
export type AnswerError = { message: string; needsSetup: boolean };
export type AnswerState = "idle" | "loading" | "streaming" | "cancelled";
export type ViewState = {
  messages: ChatMessage[];
  state: AnswerState;
  error: AnswerError | null;
  approvals: Approval[];
};

type Buffer = { text: string; done?: Record<string, unknown>; error?: unknown; state?: string };

const STATES = new Set(["idle", "loading", "streaming", "cancelled"]);
const asState = (v: unknown, fallback: AnswerState): AnswerState =>
  typeof v === "string" && STATES.has(v) ? (v as AnswerState) : fallback;
const nowSecs = () => Math.floor(Date.now() / 1000);

export const readError = (v: unknown): AnswerError | null =>
  isObj(v) ? { message: str(v.message), needsSetup: v.needs_setup === true } : null;

export function readMessages(v: unknown): ChatMessage[] {
  return arr(v)
    .filter(isObj)
    .filter((m) => m.role === "user" || m.role === "assistant")
    .map((m) => ({ role: m.role as ChatMessage["role"], content: str(m.content), ts: num(m.ts) }));
}

// The open ask session of a session list.
export function openAskSession(list: unknown): number | undefined {
  for (const s of arr(list)) {
    if (str(field(s, "kind")) === "ask" && field(s, "ended_at") == null) {
      const id = num(field(s, "id"));
      if (id !== undefined) return id;
    }
  }
  return undefined;
}

export class AnswerBook {
  view: ViewState = { messages: [], state: "idle", error: null, approvals: [] };
  session: number | null = null;
  placing = new Map<number, Buffer>();
  finished = new Set<number>();
  latest = -Infinity;
  tail: number | null = null;
  changes = 0;
  stick = true;

  constructor(
    private readonly onChange: (view: ViewState) => void,
    private readonly onSession: (session: number | null) => void,
  ) {}

  private commit(next: Partial<ViewState>) {
    this.view = { ...this.view, ...next };
    this.onChange(this.view);
  }

  private setSession(session: number | null) {
    if (session === this.session) return;
    this.session = session;
    this.onSession(session);
  }

  accept(run: number | undefined): boolean {
    if (run === undefined) return true;
    if (this.finished.has(run) || run < this.latest) return false;
    this.latest = run;
    return true;
  }

  belongs(session: number | undefined): boolean {
    return session === undefined || session === this.session;
  }

  // The question of a run enters the list (after a retry or regenerate, its answer starts over).
  private placeQuestion(
    list: ChatMessage[],
    question: string,
    run: number | undefined,
    previousTail: number | null,
    retry: boolean,
    history: boolean,
  ) {
    const last = list[list.length - 1];
    const before = list[list.length - 2];
    const pair = last?.role === "assistant" && before?.role === "user" && before.content === question;
    const open = last?.role === "user" && last.content === question;
    const sameRun = run !== undefined && run === previousTail;
    if (retry && pair) list[list.length - 1] = { role: "assistant", content: "" };
    else if (retry && open) list.push({ role: "assistant", content: "" });
    else if ((sameRun || history) && pair) return;
    else if ((sameRun || history) && open) list.push({ role: "assistant", content: "" });
    else list.push({ role: "user", content: question, ts: nowSecs() }, { role: "assistant", content: "" });
  }

  // A "loading" event: buffered until `place` puts its question into the list.
  startLoading(p: unknown): boolean {
    const run = num(field(p, "run"));
    if (run !== undefined && this.finished.has(run)) return false;
    if (run !== undefined) this.placing.set(run, { text: "" });
    return true;
  }

  place(p: unknown, history: ChatMessage[] | null, target: number | null) {
    const run = num(field(p, "run"));
    const session = num(field(p, "session_id"));
    const buffer = run !== undefined ? this.placing.get(run) : undefined;
    if (run !== undefined) this.placing.delete(run);
    if (session !== undefined && session !== target) return;
    if (!this.accept(run)) return;
    this.changes++;
    this.setSession(target);
    this.stick = true;
    const previousTail = this.tail;
    if (run !== undefined) this.tail = run;
    const list = [...(history ?? this.view.messages)];
    const retry = ((num(field(p, "attempt")) ?? 0) > 0 && run !== undefined && run === previousTail) || field(p, "regenerate") === true;
    this.placeQuestion(list, str(field(p, "question")), run, previousTail, retry, history !== null);
    const tailIndex = list.length - 1;
    if (buffer?.text) list[tailIndex] = { ...list[tailIndex], content: list[tailIndex].content + buffer.text };
    if (buffer?.done) list[tailIndex] = { ...list[tailIndex], content: str(buffer.done.full), ts: nowSecs() };
    const state = asState(buffer?.state, "loading");
    const idle = state === "idle";
    if (idle && run !== undefined) this.finished.add(run);
    this.commit({ messages: list, error: readError(buffer?.error), state, approvals: idle ? [] : this.view.approvals });
  }

  state(p: unknown) {
    const run = num(field(p, "run"));
    const state = str(field(p, "state"));
    const buffer = run !== undefined ? this.placing.get(run) : undefined;
    if (buffer && run !== undefined) {
      if (state === "idle" && !buffer.done) {
        this.finished.add(run);
        this.placing.delete(run);
      } else {
        buffer.state = state;
      }
      return;
    }
    if (!this.belongs(num(field(p, "session_id"))) || !this.accept(run)) return;
    this.changes++;
    const idle = state === "idle";
    if (idle && run !== undefined) this.finished.add(run);
    this.commit({ state: asState(state, this.view.state), approvals: idle && run !== undefined ? [] : this.view.approvals });
  }

  chunk(p: unknown) {
    const run = num(field(p, "run"));
    const text = str(field(p, "text"));
    const buffer = run !== undefined ? this.placing.get(run) : undefined;
    if (buffer) {
      buffer.text += text;
      return;
    }
    if (!this.belongs(num(field(p, "session_id"))) || !this.accept(run)) return;
    this.changes++;
    const list = [...this.view.messages];
    const last = list[list.length - 1];
    if (last?.role === "assistant") list[list.length - 1] = { ...last, content: last.content + text };
    else list.push({ role: "assistant", content: text });
    this.commit({ messages: list });
  }

  done(p: unknown) {
    const run = num(field(p, "run"));
    const buffer = run !== undefined ? this.placing.get(run) : undefined;
    if (buffer) {
      buffer.done = obj(p);
      return;
    }
    if (!this.belongs(num(field(p, "session_id"))) || !this.accept(run)) return;
    this.changes++;
    const list = [...this.view.messages];
    const answer = { role: "assistant" as const, content: str(field(p, "full")), ts: nowSecs() };
    if (list[list.length - 1]?.role === "assistant") list[list.length - 1] = answer;
    else list.push(answer);
    this.commit({ messages: list });
  }

  // An error after the answer of a run still being placed (the answer could
  // not be saved) waits with that answer and shows with it.
  error(p: unknown) {
    const run = num(field(p, "run"));
    const buffer = run !== undefined ? this.placing.get(run) : undefined;
    if (buffer?.done) {
      buffer.error = p;
      return;
    }
    if (!this.belongs(num(field(p, "session_id"))) || !this.accept(run)) return;
    this.changes++;
    this.commit({ error: readError(p) });
  }

  tool(p: unknown) {
    const run = num(field(p, "run"));
    if (!this.belongs(num(field(p, "session_id"))) || !this.accept(run)) return;
    const callId = str(field(p, "call_id"));
    if (this.view.approvals.some((a) => a.call_id === callId)) return;
    this.changes++;
    const approval = { call_id: callId, tool: str(field(p, "tool")), summary: str(field(p, "summary")), run };
    this.commit({ approvals: [...this.view.approvals, approval] });
  }

  removeApproval(callId: string) {
    this.commit({ approvals: this.view.approvals.filter((a) => a.call_id !== callId) });
  }

  // Restore at mount: the open session's messages, then its run.
  restoreSession(session: number | null, messages: ChatMessage[]) {
    this.setSession(session);
    if (session !== null) this.commit({ messages });
  }

  restoreRuns(runs: unknown) {
    const list = arr(runs).filter(isObj);
    const entry = this.session === null ? undefined : list.find((r) => num(r.session_id) === this.session);
    const loose = list.find((r) => r.session_id == null && isObj(r.error));
    const next: Partial<ViewState> = {};
    if (entry) {
      const run = num(entry.run);
      if (run !== undefined) this.latest = run;
      next.approvals = arr(entry.pending_tools)
        .filter(isObj)
        .map((t) => ({ call_id: str(t.call_id), tool: str(t.tool), summary: str(t.summary), run }));
      const state = str(entry.state);
      if (state !== "idle") {
        const previousTail = run ?? null;
        if (run !== undefined) this.tail = run;
        const messages = [...this.view.messages];
        this.placeQuestion(messages, str(entry.question), run, previousTail, false, false);
        messages[messages.length - 1] = { ...messages[messages.length - 1], content: str(entry.response) };
        next.messages = messages;
        next.state = asState(state, "idle");
      }
    }
    next.error = readError(entry?.error) ?? readError(loose?.error);
    this.commit(next);
  }
}

