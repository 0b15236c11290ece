import { act, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installShell, settle } from "../test/mockShell";
import { ListenPanel } from "./ListenPanel";
import { VoiceAnswerCard } from "./VoiceAnswerCard";

const clipboard = { writeText: vi.fn(async (_text: string) => {}) };

beforeEach(() => {
  clipboard.writeText.mockClear();
  Object.defineProperty(navigator, "clipboard", { value: clipboard, configurable: true });
});
afterEach(() => {
  delete window.__ORLENDO__;
  vi.useRealTimers();
});

const idle = { state: "idle", session_id: null, started_at: null, paused_secs: 0, paused_since: null, mic: false, error: null };
const listening = (session: number, extra: Record<string, unknown> = {}) => ({
  ...idle,
  state: "listening",
  session_id: session,
  started_at: 1000,
  mic: true,
  ...extra,
});
const turnEvent = (session: number | null, speaker: string, text: string, ts: number, final = true, idx: number | null = 0) => ({
  session_id: session,
  speaker,
  speaker_idx: idx,
  text,
  ts,
  final,
  audio_start_ms: null,
});

function panelShell(extra: Record<string, unknown> = {}) {
  return installShell({
    config_get: { models: { stt_provider: "volcengine", stt_model: "seed" }, recording: { listen_auto_answer: true, listen_accurate: false } },
    listen_status: idle,
    listen_answer_status: { session_id: null, run: 0, revision: 0, state: "idle", question: "", response: "" },
    transcripts_for: [],
    summary_latest: null,
    listen_start: listening(5),
    listen_pause: null,
    listen_resume: null,
    listen_microphone_stop: null,
    window_show_settings: null,
    ...extra,
  });
}

const text = () => document.body.textContent ?? "";
const expand = () => fireEvent.click(screen.getByText("对话记录").closest("button")!);

describe("listen panel", () => {
  it("sends one start for two quick clicks and follows the state the start publishes", async () => {
    let finish: (v: unknown) => void = () => {};
    const shell = panelShell({ listen_start: () => new Promise((r) => (finish = r)) });
    render(<ListenPanel />);
    await settle();
    expect(document.querySelector(".listen-status")?.textContent).toBe("未开始");
    fireEvent.click(screen.getByText("开始听音"));
    fireEvent.click(screen.getByText("正在连接…"));
    await settle();
    expect(shell.called("listen_start")).toHaveLength(1);
    expect(text()).toContain("正在连接");
    await shell.emit("listen:state", listening(5));
    expect(text()).toContain("听音中");
    // The start's own late reply is stale after the event.
    finish({ ...idle, error: { message: "stale", needs_setup: false } });
    await settle();
    expect(text()).not.toContain("stale");
    expect(text()).toContain("暂停");
  });

  it.each([
    ["Stop dictation before listening", "语音连接中断，请检查网络后重新开启听音。"],
    ["请先登录后再开启语音", "请先登录后再开启语音"],
    ["", "无法开启语音，请检查语音识别设置"],
  ])("a start refused with %j shows %j", async (refusal, shown) => {
    panelShell({
      listen_start: () => {
        throw refusal;
      },
    });
    render(<ListenPanel />);
    await settle();
    fireEvent.click(screen.getByText("开始听音"));
    await settle();
    expect(screen.getByRole("alert").textContent).toContain(shown);
    expect(text()).toContain("未开始");
  });

  it("offers settings for a setup error and shows runtime errors through the error text", async () => {
    const shell = panelShell({ listen_status: { ...idle, state: "error", error: { message: "Speech setup incomplete", needs_setup: true } } });
    render(<ListenPanel />);
    await settle();
    fireEvent.click(screen.getByText("打开设置"));
    await settle();
    expect(shell.called("window_show_settings")[0].args).toEqual({});
    await shell.emit("listen:error", { message: "HTTP 402 Payment Required", needs_setup: false });
    expect(screen.getByRole("alert").textContent).toBe("积分不足，请在账号设置中查看余额。");
  });

  it("loads the stored transcript after the events that came meanwhile, and drops a load overtaken by an event", async () => {
    let rows: (v: unknown) => void = () => {};
    const shell = panelShell({
      listen_status: listening(7),
      transcripts_for: () => new Promise((r) => (rows = r)),
      summary_latest: { session_id: 7, tldr: "Agreed", bullets: [], follow_ups: [], topic: "Plan" },
    });
    render(<ListenPanel />);
    await settle();
    expect(shell.called("transcripts_for")[0].args).toEqual({ id: 7 });
    await shell.emit("listen:turn", turnEvent(7, "them", "live one", 1010));
    rows([
      { session_id: 7, speaker: "them", speaker_idx: 0, content: "stored one", ts: 1005 },
      { session_id: 7, speaker: "them", speaker_idx: 0, content: "live one", ts: 1010 },
    ]);
    await settle();
    expand();
    expect([...document.querySelectorAll(".transcript-body")].map((e) => e.textContent)).toEqual(["stored one live one"]);
    expect(text()).toContain("Agreed");

    // A second mount whose status reply is overtaken by an event keeps the event's state.
    let status: (v: unknown) => void = () => {};
    shell.table.listen_status = () => new Promise((r) => (status = r));
    const second = render(<ListenPanel />);
    await settle();
    await shell.emit("listen:state", { ...idle, state: "paused", session_id: 9, started_at: 1000, paused_since: 1100 });
    status(listening(7));
    await settle();
    expect(second.container.textContent).toContain("已暂停");
  });

  it("keeps or replaces the transcript by session, and shows turns before any session", async () => {
    const shell = panelShell();
    render(<ListenPanel />);
    await settle();
    await shell.emit("listen:turn", turnEvent(3, "them", "before any session", 1));
    expand();
    expect(text()).toContain("before any session");
    await shell.emit("listen:state", listening(3));
    await shell.emit("listen:turn", turnEvent(3, "them", "kept turn", 2));
    await shell.emit("listen:turn", turnEvent(4, "them", "other session", 2));
    expect(text()).not.toContain("other session");
    await shell.emit("listen:state", { ...idle });
    expect(text()).toContain("kept turn");
    expect(text()).toContain("未开始");
    await shell.emit("listen:state", listening(8));
    expect(text()).not.toContain("kept turn");
    await shell.emit("listen:turn", turnEvent(8, "them", "new", 3));
    // A reset publishes an idle status, then a record without a session: everything of the old one goes.
    await shell.emit("listen:state", idle);
    expect(text()).toContain("new");
    await shell.emit("listen:answer", { session_id: null, run: 9, revision: 1, state: "idle", question: "", response: "" });
    expect(text()).not.toContain("new");
    expect(text()).toContain("开启听音后，这里显示对话文字。");
  });

  it("replaces interim text, freezes the clock while paused, and keeps the transcript after ending", async () => {
    vi.useFakeTimers({ toFake: ["setInterval", "clearInterval", "setTimeout", "clearTimeout", "Date"] });
    vi.setSystemTime(1_000_000 * 1000);
    const start = 1_000_000;
    const shell = panelShell({ listen_status: listening(2, { started_at: start }) });
    render(<ListenPanel />);
    await settle();
    await shell.emit("listen:turn", turnEvent(2, "them", "what is", start + 1, false));
    await shell.emit("listen:turn", turnEvent(2, "me", "hm", start + 2, false, null));
    await shell.emit("listen:turn", turnEvent(2, "them", "what is your plan", start + 3));
    expand();
    expect([...document.querySelectorAll(".transcript-interim")].map((e) => e.textContent)).toEqual([]);
    expect(text()).toContain("what is your plan");
    await act(async () => void vi.advanceTimersByTime(65_000));
    expect(text()).toContain("1:05");
    await shell.emit("listen:state", listening(2, { state: "paused", started_at: start, paused_since: start + 65 }));
    await act(async () => void vi.advanceTimersByTime(300_000));
    expect(text()).toContain("1:05");
    expect(text()).toContain("恢复");
    await shell.emit("listen:state", listening(2, { started_at: start, paused_secs: 300 }));
    await act(async () => void vi.advanceTimersByTime(2000));
    expect(text()).toContain("1:07");
    fireEvent.click(screen.getByText("结束听音"));
    await act(async () => {});
    expect(shell.called("listen_microphone_stop")).toHaveLength(1);
    await shell.emit("listen:state", idle);
    expect(text()).toContain("未开始");
    expect(text()).toContain("what is your plan");
  });

  it("renames, filters and exports every speaker whatever the filter", async () => {
    const saved = vi.fn((_args: Record<string, unknown>): unknown => "/home/u/x.md");
    const shell = panelShell({ listen_status: listening(4, { started_at: 100 }), save_text_file: saved, alert_show: null });
    render(<ListenPanel />);
    await settle();
    await shell.emit("listen:turn", turnEvent(4, "them", "first", 101, true, 2));
    await shell.emit("listen:turn", turnEvent(4, "me", "second", 105, true, null));
    expand();
    fireEvent.click(screen.getAllByLabelText("Rename Speaker 1")[0]);
    const input = screen.getByRole("textbox");
    fireEvent.input(input, { target: { value: "  " + "长".repeat(60) } });
    fireEvent.keyDown(input, { key: "Enter" });
    fireEvent.blur(input);
    const long = "长".repeat(40);
    expect(screen.getAllByText(long).length).toBeGreaterThan(0);
    fireEvent.click(screen.getAllByLabelText("Rename " + long)[0]);
    fireEvent.input(screen.getByRole("textbox"), { target: { value: "   " } });
    fireEvent.keyDown(screen.getByRole("textbox"), { key: "Enter" });
    expect(screen.getAllByText("Speaker 1").length).toBeGreaterThan(0);

    fireEvent.click(screen.getByLabelText("只看Speaker 1"));
    expect(text()).toContain("1 段");
    fireEvent.click(screen.getByLabelText("复制转写"));
    await settle();
    expect(clipboard.writeText).toHaveBeenLastCalledWith("[0:01] Speaker 1: first\n[0:05] You: second");
    fireEvent.click(screen.getByLabelText("导出转写"));
    fireEvent.click(screen.getByText("保存文字…"));
    await settle();
    const args = saved.mock.calls[0][0];
    expect(String(args.suggestedName)).toMatch(/^nelvo-listen-\d{8}-\d{4}\.md$/);
    expect(String(args.contents)).toContain("- **[0:05] You:** second");
    expect(String(args.contents)).toContain(" · volcengine seed_");
    expect(screen.queryByText("保存文字…")).toBeNull();

    saved.mockImplementation(() => {
      throw "";
    });
    fireEvent.click(screen.getByLabelText("导出转写"));
    fireEvent.click(screen.getByText("保存文字…"));
    await settle();
    expect(shell.called("alert_show")[0].args).toEqual({ message: "Export failed" });
  });

  it("fades the speaker strip's end only while chips lie beyond it, and a plain wheel scrolls it sideways", async () => {
    const shell = panelShell({ listen_status: listening(4) });
    render(<ListenPanel />);
    await settle();
    await shell.emit("listen:turn", turnEvent(4, "them", "a", 1001));
    expand();
    const strip = screen.getByRole("group", { name: "说话人" });
    expect(strip.classList.contains("has-more")).toBe(false);
    Object.defineProperty(strip, "scrollWidth", { value: 300, configurable: true });
    Object.defineProperty(strip, "clientWidth", { value: 200, configurable: true });
    fireEvent.scroll(strip);
    expect(strip.classList.contains("has-more")).toBe(true);
    fireEvent.wheel(strip, { deltaY: 60 });
    expect(strip.scrollLeft).toBe(60);
    fireEvent.wheel(strip, { deltaX: 5, deltaY: 60 });
    expect(strip.scrollLeft).toBe(60);
    strip.scrollLeft = 100;
    fireEvent.scroll(strip);
    expect(strip.classList.contains("has-more")).toBe(false);
    // A new chip measures again.
    Object.defineProperty(strip, "scrollWidth", { value: 400, configurable: true });
    await shell.emit("listen:turn", turnEvent(4, "me", "b", 1002, true, null));
    expect(strip.classList.contains("has-more")).toBe(true);
  });

  it("stops following new turns after scrolling up by more than 48 px", async () => {
    const shell = panelShell({ listen_status: listening(4) });
    render(<ListenPanel />);
    await settle();
    await shell.emit("listen:turn", turnEvent(4, "them", "a", 1001));
    expand();
    const region = document.getElementById("interview-transcript")!;
    Object.defineProperty(region, "scrollHeight", { value: 1000, configurable: true });
    Object.defineProperty(region, "clientHeight", { value: 200, configurable: true });
    region.scrollTop = 700;
    fireEvent.scroll(region);
    expect(screen.getByText("回到最新转写")).toBeTruthy();
    await shell.emit("listen:turn", turnEvent(4, "them", "b", 1002));
    expect(region.scrollTop).toBe(700);
    fireEvent.click(screen.getByText("回到最新转写"));
    expect(region.scrollTop).toBe(1000);
    expect(screen.queryByText("回到最新转写")).toBeNull();
  });
});

const record = (run: number, extra: Record<string, unknown> = {}) => ({
  session_id: 1,
  run,
  revision: 1,
  state: "done",
  question: "Question " + run,
  response: "Answer " + run + "\n\n## 继续说\n- point " + run,
  error: null,
  queued: false,
  image_count: 0,
  ...extra,
});

describe("voice answer card", () => {
  const card = (props: Partial<Parameters<typeof VoiceAnswerCard>[0]> = {}) => (
    <VoiceAnswerCard session={1} active autoAnswer accurate={false} {...props} />
  );

  it("keeps three earlier answers of the session and shows the chosen one", async () => {
    const shell = installShell({ listen_answer_status: record(0, { response: "" }) });
    render(card());
    await settle();
    for (let run = 1; run <= 5; run++) await shell.emit("listen:answer", record(run));
    const strip = screen.getByRole("group", { name: "最近回答" });
    expect([...strip.querySelectorAll("button")].map((b) => b.textContent)).toEqual(["当前问题", "上一问", "前 2 问", "前 3 问"]);
    expect(document.querySelector(".voice-opening")?.textContent).toBe("Answer 5");
    expect(document.querySelector(".voice-continuation")?.textContent).toContain("point 5");
    fireEvent.click(screen.getByText("前 3 问"));
    expect(document.querySelector(".voice-opening")?.textContent).toBe("Answer 2");
    expect(document.querySelector(".voice-older")?.textContent).toBe("Question 2");
    await shell.emit("listen:answer", record(6, { session_id: 2 }));
    expect(screen.getByRole("group", { name: "最近回答" })).toBeTruthy();
    await shell.emit("listen:answer", record(7, { session_id: null, state: "idle", response: "" }));
    expect(screen.queryByRole("group", { name: "最近回答" })).toBeNull();
  });

  it("keeps the previous answer until the new opening is complete", async () => {
    const shell = installShell({ listen_answer_status: record(1) });
    render(card());
    await settle();
    await shell.emit("listen:answer", record(2, { state: "streaming", response: "New opening.\n" }));
    expect(document.querySelector(".voice-older")?.textContent).toBe("上一问的回答");
    expect(document.querySelector(".voice-opening")?.textContent).toBe("Answer 1");
    expect(screen.getByRole("status").textContent).toBe("正在补充回答…");
    await shell.emit("listen:answer", record(2, { revision: 2, state: "streaming", response: "New opening.\n\n" }));
    expect(document.querySelector(".voice-opening")?.textContent).toBe("New opening.");
    expect(document.querySelector(".voice-older")).toBeNull();
  });

  it.each([
    [{ accurate: true }, { state: "recognizing" }, true, "正在识别录音…", "停止录音识别"],
    [{ accurate: false }, { state: "streaming", queued: true }, false, "正在补充回答…", "停止语音回答"],
  ])("answer button with %j while %j", async (props, state, disabled, status, stopLabel) => {
    const shell = installShell({ listen_answer_status: record(1, state), listen_answer_stop: null, listen_answer_now: null });
    render(card(props));
    await settle();
    expect((screen.getByText("回答") as HTMLButtonElement).disabled).toBe(disabled);
    expect(screen.getByRole("status").textContent).toBe(status);
    expect(text().includes("后续问题已收到")).toBe(Boolean((state as { queued?: boolean }).queued));
    fireEvent.click(screen.getByLabelText(stopLabel));
    await settle();
    expect(shell.called("listen_answer_stop")).toHaveLength(1);
  });

  it("shows refusals as the local error and has no answer button while not listening", async () => {
    installShell({
      listen_answer_status: record(1, { session_id: null, state: "idle", response: "" }),
      listen_answer_now: () => {
        throw "请先开启语音";
      },
      listen_answer_stop: () => {
        throw "x";
      },
    });
    const view = render(card());
    await settle();
    fireEvent.click(screen.getByText("回答"));
    await settle();
    expect(screen.getByRole("alert").textContent).toBe("请先开启语音");
    view.rerender(card({ active: false }));
    expect(screen.queryByText("回答")).toBeNull();
    expect(screen.getByRole("status").textContent).toBe("等待开启听音");
    expect(text()).toContain("开启听音，开始本次面试。");
  });

  it("a late status reply never replaces a newer event, and a new session reloads the record", async () => {
    let reply: (v: unknown) => void = () => {};
    const shell = installShell({ listen_answer_status: () => new Promise((r) => (reply = r)) });
    const view = render(card());
    await settle();
    await shell.emit("listen:answer", record(3, { revision: 5, image_count: 2 }));
    reply(record(3, { revision: 4, response: "older" }));
    await settle();
    expect(document.querySelector(".voice-opening")?.textContent).toBe("Answer 3");
    expect(text()).toContain("已参考 2 张截图");
    shell.table.listen_answer_status = record(8, { session_id: 2, state: "error", error: "模型调用失败", response: "Half" });
    view.rerender(card({ session: 2 }));
    await settle();
    expect(screen.getByRole("status").textContent).toBe("本轮回答失败");
    expect(text()).toContain("本段回答未完成");
    expect(screen.getByRole("alert").textContent).toBe("模型调用失败");
    fireEvent.click(screen.getByLabelText("复制语音回答"));
    await settle();
    expect(clipboard.writeText).toHaveBeenCalledWith("Half");
  });
});
