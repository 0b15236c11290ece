import { fireEvent, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import { frames, installShell, settle } from "../test/mockShell";
import { AnswerModelChooser, creditFigure, localModelOptions } from "./ModelChooser";
import { protectionStatusLabel } from "./privacy";
import { ActionRunner } from "./runner";
import { WorkspaceBar } from "./WorkspaceBar";
import { addCapture, captureItem, nextLanguage, RegionRequests, writtenPrompt, zoomIn, zoomOut } from "./written";

afterEach(() => {
  delete window.__ORLENDO__;
});

const text = () => document.body.textContent ?? "";

const FIRST =
  "按截图顺序合并完整题目，直接给完整答案。省略思路讲解、复杂度、边界分析、示例推演、寒暄和总结。只有题目本身明确要求的证明或计算过程才属于答案。看不清时只指出缺失的具体内容。";

describe("written prompt", () => {
  it.each([
    [
      "algorithm",
      "C++",
      "acm",
      "这是算法编程题。只输出一个包含完整 C++ 代码的代码块。采用 ACM 标准输入输出格式，给出完整可运行程序。 代码外不附说明，代码内只保留实现需要的内容。",
    ],
    [
      "algorithm",
      "Python",
      "leetcode",
      "这是算法编程题。只输出一个包含完整 Python 代码的代码块。采用 LeetCode 函数/类提交格式，严格保留截图中的函数签名和类型。 代码外不附说明，代码内只保留实现需要的内容。",
    ],
    ["choice", "Go", "acm", "识别图片中所有选择题，只输出题号和正确选项，每题一行。单选输出一个选项，多选输出全部正确选项，不附理由。"],
    [
      "coding",
      "Go",
      "leetcode",
      "这是 AI Coding 提示词题。只输出可以交给编程助手执行的完整参考提示词，覆盖题目要求的目标、输入输出和约束。直接交付提示词正文，省略介绍、评价和使用说明。",
    ],
  ] as const)("%s / %s / %s", (kind, language, format, second) => {
    expect(writtenPrompt(kind, language, format)).toBe(FIRST + "\n" + second);
  });

  it("cycles languages and zooms within bounds", () => {
    expect(nextLanguage("C")).toBe("Python");
    expect(nextLanguage("Python")).toBe("C++");
    const outs = [1, 0.9, 0.8, 0.7].map(zoomOut);
    expect(outs).toEqual([0.9, 0.8, 0.7, 0.7]);
    expect(zoomIn(1.5)).toBe(1.5);
    expect(zoomIn(1.4)).toBe(1.5);
  });
});

const shot = (id: number) => captureItem({ id, name: id + ".jpg", jpegBase64: "AA", width: 1, height: 1 })!;

describe("captures", () => {
  it("adds once per id and refuses a sixth", () => {
    let list = [1, 2, 3, 4, 5].reduce((l, i) => addCapture(l, shot(i)) as ReturnType<typeof shot>[], [] as ReturnType<typeof shot>[]);
    expect(list.map((c) => c.id)).toEqual(["capture-1", "capture-2", "capture-3", "capture-4", "capture-5"]);
    expect(addCapture(list, shot(3))).toBe(list);
    expect((addCapture(list, shot(6)) as Error).message).toBe("最多累积 5 张截图，请删除后再截取");
    list = addCapture([], shot(1)) as typeof list;
    expect(list[0].previewUrl).toBe("data:image/jpeg;base64,AA");
  });

  it("keeps region captures that come before their id, at most four", () => {
    const regions = new RegionRequests();
    const epochs = { written: 0, interview: 0 };
    const request = { mode: "written" as const, epoch: 0, early: new Map() };
    regions.waiting = request;
    for (const id of [10, 11, 12, 13, 14]) expect(regions.route(id, shot(id), epochs)).toBeNull();
    expect(request.early.size).toBe(4);
    expect(regions.settle(request, 12)?.id).toBe("capture-12");
    expect(regions.settle(request, 20)).toBeNull();
    expect(regions.route(20, shot(20), epochs)).toBe("written");
    regions.settle(request, 21);
    epochs.written++;
    expect(regions.route(21, shot(21), epochs)).toBeNull();
  });
});

describe("action runner", () => {
  it("runs one action at a time and a reset stops the running one", async () => {
    const errors: string[] = [];
    const busy: boolean[] = [];
    const runner = new ActionRunner(() => "written", (b) => busy.push(b), (e) => errors.push(e));
    let release: () => void = () => {};
    let continued = false;
    const first = runner.run(async (valid) => {
      await new Promise<void>((r) => (release = r));
      if (!valid()) return;
      continued = true;
    });
    expect(runner.run(async () => {})).toBeUndefined();
    const ends: string[] = [];
    const reset = runner.reset("written", () => ends.push("clear"), async () => void ends.push("end"), () => ends.push("after"));
    release();
    await Promise.all([first, reset]);
    expect(continued).toBe(false);
    expect(ends).toEqual(["clear", "end", "end", "after"]);
    expect(busy.at(-1)).toBe(false);
  });

  it.each([
    ["正在截图，请稍候", "正在截图，请稍候"],
    [new Error("boom"), "boom"],
    [{ odd: 1 }, "操作失败，请重试"],
  ])("a failure %j shows %j", async (failure, text) => {
    let shown = "";
    const runner = new ActionRunner(() => "written", () => {}, (e) => (shown = e));
    await runner.run(async () => {
      throw failure;
    });
    expect(shown).toBe(text);
  });
});

describe("protection label", () => {
  it.each([
    [undefined, true, "error", "窗口保护状态读取失败"],
    [undefined, false, "loading", "正在读取窗口保护状态…"],
    [{ capture_supported: false }, false, "unsupported", "当前系统不支持窗口保护"],
    [{ capture_supported: true, capture_verified: false, capture_checked_windows: 0 }, false, "unverified", "窗口保护尚未验证（未检测到可检查窗口）"],
    [
      { capture_supported: true, capture_verified: false, capture_checked_windows: 3, capture_failed_windows: 1 },
      false,
      "unverified",
      "窗口保护尚未验证（已检查 3 个窗口，1 个失败）",
    ],
    [{ capture_supported: true, capture_verified: true, capture_active: true }, false, "enabled", "窗口保护已开启"],
    [{ capture_supported: true, capture_verified: true, capture_active: false }, false, "disabled", "窗口保护未开启"],
  ])("%j (failed %s) is %s", (status, failed, state, label) => {
    expect(protectionStatusLabel(status, failed)).toEqual({ state, label });
  });
});

describe("answer model chooser", () => {
  it.each([
    [{ id: "a", name: "A", credits: 4, min_credits: 2, max_credits: 5 }, "2–5"],
    [{ id: "a", name: "A", credits: 3, min_credits: 3, max_credits: 3 }, "3"],
    [{ id: "a", name: "A", credits: 0 }, ""],
  ])("credit figure of %j is %j", (model, figure) => expect(creditFigure(model)).toBe(figure));

  it.each([
    [{ answer_models: {} }, "", "服务端待更新", true],
    [{ answer_models: { written: [] } }, "", "暂无可用模型", true],
    [{ answer_models: { written: [{ id: "m1", name: "M1" }] } }, "gone", "自动选择", false],
  ])("models %j with choice %j show %j", async (models, chosen, first, disabled) => {
    installShell({
      platform_request: models,
      platform_status: { logged_in: true, answer_models: { written: chosen } },
    });
    render(<AnswerModelChooser workflow="written" compact disabled={false} />);
    await frames();
    const select = screen.getByLabelText("截图回答模型") as HTMLSelectElement;
    expect(select.options[0].text).toBe(first);
    expect(select.disabled).toBe(disabled);
    if (chosen === "gone") {
      expect(screen.getByText("gone（已不可用）")).toBeTruthy();
      expect(screen.getByText("已选模型当前不可用，请重新选择。")).toBeTruthy();
    }
  });

  it("shows the credit line in the full form and keeps a status event over a slow load", async () => {
    let answer: (v: unknown) => void = () => {};
    const shell = installShell({
      platform_request: { answer_models: { written: [{ id: "m", name: "M", credits: 1, min_credits: 2, max_credits: 5 }] } },
      platform_status: () => new Promise((r) => (answer = r)),
    });
    render(<AnswerModelChooser workflow="written" compact={false} disabled={false} />);
    await shell.emit("platform:changed", { logged_in: true, answer_models: { written: "m" } });
    answer({ logged_in: true, answer_models: { written: "" } });
    await settle();
    expect(screen.getByText("每次回答消耗 2–5 积分。 此设置仅影响当前功能，下次回答时生效。")).toBeTruthy();
  });

  it("lists local models without duplicates or agent-only connections", () => {
    expect(
      localModelOptions([
        { id: "p", api_mode: "chat", model: "a", models: ["a", "b", ""], model_names: { b: "Bee" } },
        { id: "s", api_mode: "system_one", model: "x", models: ["x"] },
        { id: "q", model: "c" },
        "junk",
      ]),
    ).toEqual([
      { connection: "p", model: "a", label: "a" },
      { connection: "p", model: "b", label: "Bee" },
      { connection: "q", model: "c", label: "c" },
    ]);
  });
});

// A native side with the gate open and a local connection.
function openBar(extra: Record<string, unknown> = {}) {
  let next = 1;
  return installShell({
    permissions_status: { screen: true, authenticated: true },
    config_get: { app: { onboarding_done: true }, compat: { active_profile_id: "p" }, hotkeys: { move_up: "Alt+K" } },
    connection_list: [{ id: "p", api_mode: "chat", model: "m", models: ["m"] }],
    window_set_bar_expanded: null,
    window_set_chat_open: null,
    window_adjust_height: null,
    desktop_privacy_status: { capture_supported: false, click_through: false },
    session_list: [],
    ask_runs: [],
    listen_status: { state: "idle" },
    capture_status: { running: false, target: null },
    written_capture_fullscreen: () => ({ id: next++, name: "s.jpg", jpegBase64: "QUJD", width: 10, height: 10 }),
    session_end_active: true,
    ask_send: true,
    ask_stop: null,
    ...extra,
  });
}

describe("workspace bar", () => {
  it("sends the screenshots with the prompt, and refuses a sixth capture", async () => {
    window.innerHeight = 500;
    const shell = openBar();
    render(<WorkspaceBar />);
    await settle();
    for (let i = 0; i < 5; i++) {
      fireEvent.click(screen.getByText("全屏截图"));
      await settle();
    }
    expect(screen.getByText("5 / 5 张")).toBeTruthy();
    expect((screen.getByText("全屏截图") as HTMLButtonElement).disabled).toBe(true);
    await shell.emit("written:action", { action: "capture" });
    await settle();
    expect(screen.getByText("最多累积 5 张截图，请删除后再截取")).toBeTruthy();
    fireEvent.click(screen.getByLabelText("删除第 5 张截图"));
    fireEvent.change(screen.getByLabelText("题型与编程语言"), { target: { value: "C++" } });
    fireEvent.change(screen.getByLabelText("代码提交格式"), { target: { value: "acm" } });
    fireEvent.click(screen.getByText("生成解答"));
    await settle();
    const sent = shell.called("ask_send");
    expect(sent).toHaveLength(1);
    expect(Object.keys(sent[0].args).sort()).toEqual(["attachments", "text", "withScreen"]);
    expect(sent[0].args.withScreen).toBe(false);
    expect(sent[0].args.text).toBe(writtenPrompt("algorithm", "C++", "acm"));
    expect(sent[0].args.attachments).toEqual([1, 2, 3, 4].map(() => ({ name: "s.jpg", jpegBase64: "QUJD" })));
    expect(shell.called("session_end_active")[0].args).toEqual({ kind: "ask" });
    expect(screen.getByText("0 / 5 张")).toBeTruthy();
  });

  it("ignores hotkeys while the gate is shut and shows the notice", async () => {
    window.innerHeight = 500;
    const shell = openBar({ permissions_status: { screen: true, authenticated: false } });
    render(<WorkspaceBar />);
    await settle();
    await shell.emit("written:action", { action: "capture" });
    await settle();
    expect(shell.called("written_capture_fullscreen")).toHaveLength(0);
    expect(screen.getByText("请先登录并允许屏幕访问。")).toBeTruthy();
  });

  it("zooms by hotkey and shows the guide with the configured keys", async () => {
    window.innerHeight = 500;
    const shell = openBar();
    const { container } = render(<WorkspaceBar />);
    await settle();
    for (let i = 0; i < 4; i++) await shell.emit("written:action", { action: "zoom-out" });
    // String(): jsdom keeps the number a renderer may assign to a property it does not know.
    expect(String((container.querySelector(".ob-workspace") as HTMLElement).style.zoom)).toBe("0.7");
    fireEvent.click(screen.getByLabelText("快捷键指南"));
    expect(screen.getByLabelText("Alt+K")).toBeTruthy();
    expect(screen.getByLabelText("Ctrl+Alt+Shift+R")).toBeTruthy();
  });
});

describe("the bar on the program's own service", () => {
  const hosted = (models: unknown) =>
    openBar({
      connection_list: [{ id: "platform", api_mode: "chat", model: "", models: [] }],
      platform_request: models,
      platform_status: { logged_in: true, answer_models: {} },
      window_show_settings: null,
    });

  it("asks for the model list only once its first frame is drawn; with none it says so and opens the section", async () => {
    window.innerHeight = 500;
    const shell = hosted({ answer_models: { written: [], interview: [] } });
    render(<WorkspaceBar />);
    await settle();
    expect(shell.called("platform_request")).toHaveLength(0);
    expect(text()).toContain("截图后，生成解答");
    await frames();
    expect(shell.called("platform_request")[0].args.action).toBe("models");
    expect(text()).not.toContain("截图后，生成解答");
    expect(screen.getByRole("status").textContent).toContain("服务还没有可用的回答模型。");
    fireEvent.click(screen.getByRole("button", { name: "设置模型" }));
    await settle();
    expect(shell.called("window_show_settings")[0].args).toEqual({ section: "service" });

    // A model given in the section: the chooser lists it without a restart.
    shell.table.platform_request = { answer_models: { written: [{ id: "stub-model", name: "stub-model" }], interview: [] } };
    await shell.emit("service:changed", {});
    await settle();
    const select = screen.getByLabelText("截图回答模型") as HTMLSelectElement;
    expect([...select.options].map((o) => o.text)).toEqual(["自动选择", "stub-model"]);
    expect(text()).toContain("截图后，生成解答");
    expect(screen.queryByRole("button", { name: "设置模型" })).toBeNull();
  });
});

// Mistyped or missing fields never blank a page.
describe("bad payloads", () => {
  const junk = [null, 7, "text", [], { state: 5, session_id: "x", run: null, message: 3, gate: 1 }];
  it.each(junk.map((j) => [JSON.stringify(j), j]))("the bar keeps drawing with replies and events of %s", async (_s, j) => {
    window.innerHeight = 500;
    const replies: Record<string, unknown> = {};
    for (const c of ["permissions_status", "config_get", "connection_list", "desktop_privacy_status", "session_list", "ask_runs", "listen_status", "capture_status", "platform_request", "platform_status"]) {
      replies[c] = j;
    }
    const shell = installShell({ ...replies, window_set_chat_open: null, window_adjust_height: null });
    const { container } = render(<WorkspaceBar />);
    await settle();
    for (const e of ["config:changed", "desktop:privacy-changed", "written:capture", "written:action", "ask:state", "ask:chunk", "ask:done", "ask:error", "ask:tool", "app:state", "listen:state", "capture:state"]) {
      await shell.emit(e, j);
    }
    await settle();
    expect(container.textContent).toContain("截图解答");
  });
});
