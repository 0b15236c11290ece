import { render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import { installShell, settle } from "../test/mockShell";
import { AnswerMarkdown, preloadMarkdown } from "./AnswerMarkdown";
import { AnswerBook, type ViewState } from "./answerBook";
import { AnswerView } from "./AnswerView";

afterEach(() => {
  delete window.__ORLENDO__;
});

function book(session: number | null = 1) {
  const seen: { view?: ViewState; sessions: (number | null)[] } = { sessions: [] };
  const b = new AnswerBook(
    (v) => (seen.view = v),
    (s) => seen.sessions.push(s),
  );
  b.restoreSession(session, []);
  return { b, seen, answers: () => b.view.messages.filter((m) => m.role === "assistant").map((m) => m.content) };
}

const loading = (run: number, extra: Record<string, unknown> = {}) => ({ state: "loading", session_id: 1, run, question: "Q", ...extra });

describe("answer bookkeeping", () => {
  it("streams one run: question, chunks, done, idle", () => {
    const { b, answers } = book();
    expect(b.startLoading(loading(1))).toBe(true);
    b.place(loading(1), null, 1);
    b.state({ state: "streaming", session_id: 1, run: 1 });
    b.chunk({ text: "Hel", run: 1 });
    b.chunk({ text: "lo", run: 1 });
    expect(answers()).toEqual(["Hello"]);
    b.done({ full: "Hello!", run: 1, session_id: 1 });
    b.state({ state: "idle", session_id: 1, run: 1 });
    expect(answers()).toEqual(["Hello!"]);
    expect(b.view.state).toBe("idle");
    // A finished run's late events change nothing.
    b.chunk({ text: "late", run: 1 });
    expect(answers()).toEqual(["Hello!"]);
  });

  it("keeps chunks, completion and state that overtake the placement", () => {
    const { b, answers } = book(null);
    b.startLoading(loading(2));
    b.chunk({ text: "a", run: 2 });
    b.chunk({ text: "b", run: 2 });
    b.state({ state: "streaming", session_id: 1, run: 2 });
    b.place(loading(2), [{ role: "user", content: "Q" }], 1);
    expect(answers()).toEqual(["ab"]);
    expect(b.view.state).toBe("streaming");
    expect(b.session).toBe(1);
  });

  it("a stop before any text shows nothing and stays idle", () => {
    const { b, answers } = book();
    b.startLoading(loading(3));
    b.state({ state: "idle", session_id: 1, run: 3 });
    b.place(loading(3), null, 1);
    expect(answers()).toEqual([]);
    expect(b.view.state).toBe("idle");
  });

  it.each([
    ["a regenerate", { regenerate: true }, 5],
    ["a retry of the tail run", { attempt: 1 }, 4],
  ])("%s replaces the previous answer", (_name, extra, run) => {
    const { b, answers } = book();
    b.startLoading(loading(4));
    b.place(loading(4), null, 1);
    b.done({ full: "first", run: 4 });
    b.state({ state: "idle", run: run === 4 ? undefined : 4, session_id: 1 });
    b.startLoading(loading(run, extra));
    b.place(loading(run, extra), null, 1);
    b.chunk({ text: "second", run });
    expect(answers()).toEqual(["second"]);
    expect(b.view.messages.filter((m) => m.role === "user")).toHaveLength(1);
  });

  it("drops older runs and other sessions", () => {
    const { b, answers } = book();
    b.startLoading(loading(9));
    b.place(loading(9), null, 1);
    b.chunk({ text: "new", run: 9 });
    b.chunk({ text: "old", run: 8 });
    b.error({ message: "elsewhere", session_id: 2, run: 9 });
    b.tool({ call_id: "c", tool: "t", summary: "s", run: 9 });
    b.tool({ call_id: "c", tool: "t", summary: "s", run: 9 });
    expect(answers()).toEqual(["new"]);
    expect(b.view.error).toBeNull();
    expect(b.view.approvals).toHaveLength(1);
  });

  it.each([
    ["a placed run", true],
    ["a run still being placed", false],
  ])("shows an error after the answer of %s until the next question", (_name, placedFirst) => {
    const { b, answers } = book();
    b.startLoading(loading(1));
    if (placedFirst) b.place(loading(1), null, 1);
    b.done({ full: "A", run: 1, session_id: 1 });
    b.error({ message: "not saved", needs_setup: false, run: 1, session_id: 1 });
    b.state({ state: "idle", session_id: 1, run: 1 });
    if (!placedFirst) b.place(loading(1), null, 1);
    expect(answers()).toEqual(["A"]);
    expect(b.view.error).toEqual({ message: "not saved", needsSetup: false });
    expect(b.view.state).toBe("idle");
    b.startLoading(loading(2));
    b.place(loading(2), null, 1);
    expect(b.view.error).toBeNull();
  });

  it("reads mistyped payloads as absent", () => {
    const { b, answers } = book();
    for (const p of [null, 7, "x", { run: "1", text: 5 }, { state: 3 }, { full: null }]) {
      b.state(p);
      b.chunk(p);
      b.done(p);
      b.error(p);
      b.tool(p);
    }
    expect(Array.isArray(answers())).toBe(true);
  });
});

describe("AnswerView", () => {
  const runsWith = (response: string) => [
    { session_id: 5, run: 3, state: "streaming", question: "Q", response, error: null, pending_tools: [] },
  ];

  it("restores a running answer when no event comes first", async () => {
    installShell({
      session_list: [{ id: 5, kind: "ask", ended_at: null }],
      session_get: [{ role: "user", content: "Q", ts: 1 }],
      ask_runs: runsWith("so far"),
    });
    const sessions: (number | null)[] = [];
    render(<AnswerView onSession={(s) => sessions.push(s)} />);
    await settle();
    expect(await screen.findByText("so far")).toBeTruthy();
    expect(sessions).toContain(5);
  });

  it("lets the restore give way to a chunk that arrives first", async () => {
    let answerRuns: (v: unknown) => void = () => {};
    const shell = installShell({
      session_list: [{ id: 5, kind: "ask", ended_at: null }],
      session_get: [{ role: "user", content: "Q", ts: 1 }, { role: "assistant", content: "", ts: 1 }],
      ask_runs: () => new Promise((r) => (answerRuns = r)),
    });
    render(<AnswerView onSession={() => {}} />);
    await settle();
    await shell.emit("ask:chunk", { text: "from the chunk", run: 3 });
    answerRuns(runsWith("stale restore"));
    await settle();
    expect(screen.queryByText("stale restore")).toBeNull();
    expect(await screen.findByText("from the chunk")).toBeTruthy();
  });

  it("shows the empty state and the setup button of an error", async () => {
    const shell = installShell({ session_list: [], ask_runs: [{ session_id: null, error: { message: "未配置", needs_setup: true } }] });
    render(<AnswerView onSession={() => {}} />);
    await settle();
    expect(await screen.findByText("未配置")).toBeTruthy();
    screen.getByText("打开设置").click();
    expect(shell.called("window_show_settings")).toEqual([{ command: "window_show_settings", args: {} }]);
  });

  it.each([
    ["its session open", true],
    ["a new session", false],
  ])("shows an answer that could not be saved with the error, in %s", async (_name, open) => {
    let listed: (v: unknown) => void = () => {};
    let lists = 0;
    const session = [{ id: 7, kind: "ask", ended_at: null }];
    const shell = installShell({
      session_list: () => (open ? session : ++lists === 1 ? [] : new Promise((r) => (listed = r))),
      session_get: [],
      ask_runs: [],
    });
    render(<AnswerView onSession={() => {}} />);
    await settle();
    await shell.emit("ask:state", { state: "loading", session_id: 7, run: 1, question: "Q" });
    await shell.emit("ask:state", { state: "streaming", session_id: 7, run: 1 });
    await shell.emit("ask:chunk", { text: "the answer", run: 1 });
    await shell.emit("ask:done", { full: "the answer", session_id: 7, run: 1 });
    await shell.emit("ask:error", { message: "无法保存这次回答", needs_setup: false, session_id: 7, run: 1 });
    await shell.emit("ask:state", { state: "idle", session_id: 7, run: 1 });
    listed(session);
    await settle();
    expect(await screen.findByText("the answer")).toBeTruthy();
    expect(screen.getByRole("alert").textContent).toContain("无法保存这次回答");
  });

  it("sends a tool decision and removes the card", async () => {
    const shell = installShell({ session_list: [{ id: 5, kind: "ask", ended_at: null }], session_get: [], ask_runs: [], ask_tool_respond: null });
    render(<AnswerView onSession={() => {}} />);
    await settle();
    await shell.emit("ask:tool", { call_id: "c1", tool: "shell", summary: "ls", run: 2 });
    (await screen.findByText("Always allow")).click();
    await settle();
    expect(shell.called("ask_tool_respond")[0].args).toEqual({ run: 2, callId: "c1", decision: "always" });
    expect(screen.queryByText("wants to run")).toBeNull();
  });

  // The plain text is taller than its Markdown, and the bar grows for what it shows.
  it("shows an answer as Markdown from its first render once the renderer has come", async () => {
    await preloadMarkdown();
    const { container } = render(<AnswerMarkdown text={"## 思路\n\n```python\nx = 1\n```"} />);
    expect(container.querySelector(".answer-plain")).toBeNull();
    expect(container.querySelector(".answer-md h2")?.textContent).toBe("思路");
    expect(container.querySelector(".answer-md pre")).not.toBeNull();
  });
});
