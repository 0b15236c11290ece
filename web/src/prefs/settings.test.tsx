import { act, fireEvent, render, screen } from "@testing-library/react";
import { useState } from "react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { installShell, settle } from "../test/mockShell";
import type { PrefsData } from "./controls";
import {
  answerMode,
  defaultInterviewInstructions,
  defaultScreenshotRequirement,
  previousScreenshotRequirement,
  shownInterviewInstructions,
  shownScreenshotRequirement,
} from "./defaults";
import { HotkeysSection, SideButtonPanel } from "./HotkeySettings";
import {
  hotkeyActionLabel,
  HOTKEY_ACTIONS,
  keyNameForCapture,
  matchesAccelerator,
  parseAccelerator,
  rewriteConflictMessage,
} from "./hotkeys";
import { OpacityPanel, PrivacyPanel, ResetDialog, ScreenshotSection, speechPriceText, transparencyPercent, VoiceSection } from "./SettingsSections";

afterEach(() => {
  delete window.__ORLENDO__;
  vi.useRealTimers();
});

const text = () => document.body.textContent ?? "";

// A section with the page's configuration state around it.
function Host({ initial, children }: { initial: unknown; children: (data: PrefsData) => React.ReactNode }) {
  const [config, setConfig] = useState(initial);
  return <>{children({ status: {}, config, selected: null, section: "", setConfig })}</>;
}

describe("default texts", () => {
  it.each([
    ["", defaultScreenshotRequirement],
    ["   \n ", defaultScreenshotRequirement],
    [previousScreenshotRequirement, defaultScreenshotRequirement],
    [previousScreenshotRequirement.replace(/\n/g, "\r\n") + "\r\n", defaultScreenshotRequirement],
    ["  只写代码 ", "只写代码"],
    [42, defaultScreenshotRequirement],
  ])("a stored requirement %j shows as expected", (stored, shown) => expect(shownScreenshotRequirement(stored)).toBe(shown));

  it("keeps the default texts byte for byte", () => {
    expect(defaultInterviewInstructions.split("\n")).toHaveLength(5);
    expect(defaultScreenshotRequirement.split("\n")).toHaveLength(7);
    expect(defaultInterviewInstructions).toContain("在“## 继续说”下面");
    expect(defaultScreenshotRequirement.endsWith("只指出需要补充的具体内容。")).toBe(true);
  });

  it.each([
    [{ recording: { listen_active_prompt_id: "c1", listen_answer_prompt: "plain" }, prompts: { custom: [{ id: "c1", text: "preset" }] } }, "preset"],
    [{ recording: { listen_active_prompt_id: "gone", listen_answer_prompt: "plain" }, prompts: { custom: [] } }, "plain"],
    [{ recording: { listen_answer_prompt: "" } }, defaultInterviewInstructions],
    [null, defaultInterviewInstructions],
  ])("interview instructions of %j", (config, shown) => expect(shownInterviewInstructions(config)).toBe(shown));

  it.each([
    [{ listen_accurate: true, listen_auto_answer: true }, "accurate"],
    [{ listen_accurate: false, listen_auto_answer: true }, "auto"],
    [{ listen_accurate: false, listen_auto_answer: false }, "realtime"],
  ])("flags %j give the mode %s", (recording, mode) => expect(answerMode({ recording })).toBe(mode));

  it.each([
    [{ speech_enabled: true, speech: { block_seconds: 30, credits: 2 } }, "每 30 秒声音消耗 2 积分，不足一档按一档计算。对方声音和你的声音分别计时，回答按所选模型计费。"],
    [{ speech_enabled: false }, "语音服务暂未开放。"],
    [null, "语音服务暂未开放。"],
  ])("speech price of %j", (reply, line) => expect(speechPriceText(reply)).toBe(line));
});

describe("voice and screenshot sections", () => {
  it("saves the answer mode and the instructions through one guard; a failure keeps the text", async () => {
    let release: (v: unknown) => void = () => {};
    const shell = installShell({
      platform_request: { speech_enabled: true, speech: { block_seconds: 15, credits: 1 } },
      platform_status: { logged_in: true },
      config_set: () => new Promise((r) => (release = r)),
    });
    const config = { recording: { listen_accurate: false, listen_auto_answer: true, listen_answer_prompt: "" }, prompts: {} };
    render(<Host initial={config}>{(d) => <VoiceSection data={d} />}</Host>);
    await settle();
    expect(text()).toContain("每 15 秒声音消耗 1 积分");
    fireEvent.click(screen.getByLabelText(/录完后识别/));
    await settle();
    fireEvent.click(screen.getByText("保存要求"));
    expect(shell.called("config_set")).toHaveLength(1);
    release({ ...config, recording: { ...config.recording, listen_accurate: true, listen_auto_answer: false } });
    await settle();
    expect(text()).toContain("已保存，重新开启听音后生效。");
    expect((screen.getByLabelText(/录完后识别/) as HTMLInputElement).checked).toBe(true);

    const editor = screen.getByLabelText("面试背景与回答要求") as HTMLTextAreaElement;
    expect(editor.value).toBe(defaultInterviewInstructions);
    fireEvent.input(editor, { target: { value: "  我应聘后端。 " } });
    shell.table.config_set = () => {
      throw "recording.interview_instructions is too long";
    };
    fireEvent.click(screen.getByText("保存要求"));
    await settle();
    expect(text()).toContain("保存失败，内容已保留，请重试。");
    expect(editor.value).toBe("  我应聘后端。 ");
    shell.table.config_set = (a: Record<string, unknown>) => ({ ...config, recording: { listen_answer_prompt: a.value } });
    fireEvent.click(screen.getByText("保存要求"));
    await settle();
    expect(shell.called("config_set").at(-1)?.args).toEqual({ key: "recording.interview_instructions", value: "我应聘后端。" });
    expect(text()).toContain("已保存，下次回答时生效。");
  });

  it("restores the default without saving, and a blank save writes the default", async () => {
    const shell = installShell({
      platform_request: null,
      platform_status: { logged_in: false },
      config_set: (a: Record<string, unknown>) => ({ prompts: { screenshot: a.value } }),
    });
    render(<Host initial={{ prompts: { screenshot: previousScreenshotRequirement.replace(/\n/g, "\r\n") } }}>{(d) => <ScreenshotSection data={d} />}</Host>);
    await settle();
    const editor = screen.getByLabelText("截图解答要求") as HTMLTextAreaElement;
    expect(editor.value).toBe(defaultScreenshotRequirement);
    fireEvent.click(screen.getByText("保存要求"));
    await settle();
    expect(shell.called("config_set")[0].args).toEqual({ key: "prompts.screenshot", value: defaultScreenshotRequirement });
    fireEvent.input(editor, { target: { value: "   " } });
    fireEvent.click(screen.getByText("保存要求"));
    await settle();
    expect(shell.called("config_set")[1].args.value).toBe(defaultScreenshotRequirement);
    fireEvent.input(editor, { target: { value: "自定义" } });
    fireEvent.click(screen.getByText("恢复默认"));
    expect(editor.value).toBe(defaultScreenshotRequirement);
    expect(text()).toContain("已填入默认要求，保存后生效。");
    expect(shell.called("config_set")).toHaveLength(2);
  });

  it.each([
    ["voice", VoiceSection, "interview-instructions", "面试背景与回答要求", "面试背景与回答要求", "prefs-textarea"],
    ["screenshot", ScreenshotSection, "screenshot-requirement", "解答要求", "截图解答要求", "prefs-textarea prefs-textarea-tall"],
  ])("the %s instruction field keeps its own markup, and an edit clears the notice", async (_, Section, id, label, aria, classes) => {
    installShell({ platform_request: null, platform_status: { logged_in: false } });
    render(<Host initial={{ prompts: {}, recording: {} }}>{(d) => <Section data={d} />}</Host>);
    await settle();
    const editor = screen.getByLabelText(aria) as HTMLTextAreaElement;
    expect([editor.id, editor.className, editor.maxLength]).toEqual([id, classes, 20000]);
    expect(document.querySelector(`label[for="${id}"]`)?.textContent).toBe(label);
    fireEvent.click(screen.getByText("恢复默认"));
    expect(screen.getByRole("status").textContent).toBe("已填入默认要求，保存后生效。");
    fireEvent.input(editor, { target: { value: "只写代码" } });
    expect(screen.queryByRole("status")).toBeNull();
    expect(editor.value).toBe("只写代码");
  });
});

describe("window display", () => {
  it.each([
    [1, 0],
    [0.1, 90],
    [0.35, 65],
    [undefined, 0],
    ["x", 0],
  ])("opacity %j shows %d %% transparency", (opacity, percent) => expect(transparencyPercent(opacity)).toBe(percent));

  it.each([
    [90, 0.1],
    [0, 1],
    [35, 0.65],
  ])("the slider at %d writes %d", async (percent, opacity) => {
    const shell = installShell({ config_set: (a: Record<string, unknown>) => ({ window: { opacity: a.value } }) });
    render(<Host initial={{ window: { opacity: 1 } }}>{(d) => <OpacityPanel data={d} />}</Host>);
    fireEvent.input(screen.getByLabelText("窗口透明度"), { target: { value: String(percent) } });
    expect(text()).toContain("透明度：" + percent + "%");
    expect(shell.called("config_set")).toHaveLength(0);
    fireEvent.click(screen.getByText("应用透明度"));
    await settle();
    expect(shell.called("config_set")[0].args).toEqual({ key: "window.opacity", value: opacity });
  });

  it.each([
    [true, 0],
    [false, 2],
  ])("with a compositing manager %s, says it is needed beside both settings %d times, and follows it", async (composited, notes) => {
    const shell = installShell({ "window:composited": composited, config_set: (a: Record<string, unknown>) => ({ window: { [String(a.key).split(".")[1]]: a.value } }) });
    render(<Host initial={{ window: { opacity: 0.8, backgroundless: true } }}>{(d) => <OpacityPanel data={d} />}</Host>);
    await settle();
    const count = () => screen.queryAllByText("需要窗口合成器").length;
    expect(count()).toBe(notes);
    // The settings stay there to change and keep.
    expect(screen.getByRole("switch", { name: "无背景模式" })).not.toHaveProperty("disabled", true);
    await shell.emit("compositing:changed", { composited: !composited });
    expect(count()).toBe(2 - notes);
  });

  it("switches the background at once and shows a text failure", async () => {
    const shell = installShell({
      config_set: () => {
        throw "window.backgroundless must be a bool";
      },
    });
    render(<Host initial={{ window: { backgroundless: false } }}>{(d) => <OpacityPanel data={d} />}</Host>);
    fireEvent.click(screen.getByRole("switch", { name: "无背景模式" }));
    await settle();
    expect(shell.called("config_set")[0].args).toEqual({ key: "window.backgroundless", value: true });
    expect(screen.getByRole("alert").textContent).toBe("window.backgroundless must be a bool");
  });

  const privacy = (click: boolean) => ({
    capture_supported: false,
    capture_requested: false,
    capture_verified: false,
    capture_active: false,
    capture_checked_windows: 0,
    capture_failed_windows: 0,
    click_through_supported: true,
    click_through: click,
  });

  it("disables capture protection here, and an event during a pending set wins", async () => {
    let reply: (v: unknown) => void = () => {};
    const shell = installShell({ desktop_privacy_status: privacy(false), desktop_privacy_set: () => new Promise((r) => (reply = r)) });
    render(<PrivacyPanel />);
    await settle();
    expect((screen.getByRole("switch", { name: "共享时隐藏助手" }) as HTMLButtonElement).disabled).toBe(true);
    fireEvent.click(screen.getByRole("switch", { name: "鼠标点击穿过窗口" }));
    await settle();
    expect(shell.called("desktop_privacy_set")[0].args).toEqual({ captureProtection: false, clickThrough: true });
    expect(text()).toContain("检查中…");
    await shell.emit("desktop:privacy-changed", privacy(true));
    reply(privacy(false));
    await settle();
    expect(screen.getByRole("switch", { name: "鼠标点击穿过窗口" }).getAttribute("aria-checked")).toBe("true");
    expect(text()).toContain("当前系统不支持窗口保护");
  });

  it("re-reads the status after a refused change and shows the refusal", async () => {
    const shell = installShell({
      desktop_privacy_status: privacy(false),
      desktop_privacy_set: () => {
        throw "Complete setup before enabling mouse passthrough.";
      },
    });
    render(<PrivacyPanel />);
    await settle();
    fireEvent.click(screen.getByRole("switch", { name: "鼠标点击穿过窗口" }));
    await settle();
    expect(shell.called("desktop_privacy_status")).toHaveLength(2);
    expect(screen.getByRole("alert").textContent).toBe("Complete setup before enabling mouse passthrough.");
    expect(screen.getByRole("switch", { name: "鼠标点击穿过窗口" }).getAttribute("aria-checked")).toBe("false");
    shell.table.desktop_privacy_status = () => {
      throw "x";
    };
    fireEvent.click(screen.getByText("重新检查状态"));
    await settle();
    expect(screen.getByRole("alert").textContent).toBe("无法读取桌面隐私状态，请重新检查。");
    expect(text()).toContain("窗口保护状态读取失败");
  });

  it("the reset dialog shows a refusal and closes on success", async () => {
    const setConfig = vi.fn();
    const shell = installShell({
      config_reset_operational_preferences: () => {
        throw "请先保存或取消快捷键录入，再恢复默认设置。";
      },
    });
    render(<ResetDialog setConfig={setConfig} />);
    fireEvent.click(screen.getByText("重置"));
    expect(screen.getByRole("alertdialog").textContent).toContain("重置显示与快捷键？");
    fireEvent.click(screen.getByText("恢复默认"));
    await settle();
    expect(screen.getByRole("alert").textContent).toBe("请先保存或取消快捷键录入，再恢复默认设置。");
    shell.table.config_reset_operational_preferences = { app: {} };
    fireEvent.click(screen.getByText("恢复默认"));
    await settle();
    expect(setConfig).toHaveBeenCalledWith({ app: {} });
    expect(screen.queryByRole("alertdialog")).toBeNull();
  });
});

type KeyInit = { key: string; code: string; ctrlKey?: boolean; altKey?: boolean; shiftKey?: boolean; metaKey?: boolean; repeat?: boolean };
const chord = (init: KeyInit) => ({ ctrlKey: false, altKey: false, shiftKey: false, metaKey: false, ...init });

describe("hotkey names", () => {
  it.each([
    ["KeyR", "r", "R"],
    ["Digit7", "&", "7"],
    ["ArrowLeft", "ArrowLeft", "Left"],
    ["Space", " ", "Space"],
    ["BracketLeft", "[", "["],
    ["Quote", "'", "'"],
    ["F12", "F12", "F12"],
    ["Enter", "Enter", "Enter"],
    ["Numpad5", "5", "5"],
    ["", "é", "É"],
    ["", " ", "Space"],
    ["", "F3", "F3"],
    ["", "ArrowUp", "Up"],
    ["NumpadAdd", "+", "+"],
    ["MediaPlayPause", "MediaPlayPause", null],
    ["", "Dead", null],
  ])("code %j key %j is named %j", (code, key, name) => expect(keyNameForCapture(code, key)).toBe(name));

  it.each([
    ["Ctrl+Alt+Shift+R", chord({ key: "R", code: "KeyR", ctrlKey: true, altKey: true, shiftKey: true }), true],
    ["control+alt+shift+r", chord({ key: "R", code: "KeyR", ctrlKey: true, altKey: true, shiftKey: true }), true],
    ["CmdOrCtrl+Shift+R", chord({ key: "R", code: "KeyR", ctrlKey: true, shiftKey: true }), true],
    ["Command+K", chord({ key: "k", code: "KeyK", metaKey: true }), true],
    ["Super+K", chord({ key: "k", code: "KeyK", metaKey: true }), true],
    ["Ctrl+K", chord({ key: "k", code: "KeyK", ctrlKey: true, shiftKey: true }), false],
    ["Ctrl+Up", chord({ key: "ArrowUp", code: "ArrowUp", ctrlKey: true }), true],
    ["Ctrl+[", chord({ key: "[", code: "BracketLeft", ctrlKey: true }), true],
    ["Ctrl+BracketLeft", chord({ key: "[", code: "BracketLeft", ctrlKey: true }), true],
    ["Alt+Digit1", chord({ key: "1", code: "Digit1", altKey: true }), true],
    ["Ctrl+Esc", chord({ key: "Escape", code: "Escape", ctrlKey: true }), true],
    ["Ctrl+K+J", chord({ key: "k", code: "KeyK", ctrlKey: true }), false],
    ["Ctrl++K", chord({ key: "k", code: "KeyK", ctrlKey: true }), false],
    ["Ctrl+Nonsense", chord({ key: "k", code: "KeyK", ctrlKey: true }), false],
    ["Alt+K", chord({ key: "k", code: "KeyK", metaKey: false, altKey: true }), true],
  ])("%s against %j matches: %s", (text, e, match) => expect(matchesAccelerator(e, text)).toBe(match));

  it("reads Super from the modifier state where the engine reports it only there; Alt never counts", () => {
    const e = { ...chord({ key: "k", code: "KeyK" }), getModifierState: (m: string) => m === "Super" };
    expect(matchesAccelerator(e, "Cmd+K")).toBe(true);
    const alt = { ...chord({ key: "k", code: "KeyK", altKey: true }), getModifierState: (m: string) => m === "Alt" };
    expect(matchesAccelerator(alt, "Cmd+K")).toBe(false);
    expect(parseAccelerator("F25")).toBeNull();
  });

  it("labels actions, the three old ids and unknown ones, and rewrites conflicts", () => {
    expect(HOTKEY_ACTIONS).toHaveLength(25);
    expect(HOTKEY_ACTIONS.at(-1)?.[0]).toBe("listen_microphone");
    expect(["move_up", "toggle_capture", "show_history", "toggle_lock", "nope"].map(hotkeyActionLabel)).toEqual([
      "向上移动",
      "切换屏幕录制",
      "显示历史记录",
      "锁定悬浮窗位置",
      "其他快捷键",
    ]);
    expect(rewriteConflictMessage("该组合已分配给「written_capture」，请先更换另一项快捷键。")).toBe(
      "该组合已分配给「全屏截图」，请先更换另一项快捷键。",
    );
    expect(rewriteConflictMessage("accelerator X doesn't parse")).toBe("accelerator X doesn't parse");
  });
});

describe("hotkey recording", () => {
  const hotkeys = { move_up: "CmdOrCtrl+Up", recover_interaction: "control+alt+shift+r", written_capture: "" };

  function recordingShell(extra: Record<string, unknown> = {}) {
    return installShell({
      hotkey_capture_start: null,
      hotkey_capture_cancel: null,
      config_set: (a: Record<string, unknown>) => ({ hotkeys: { ...hotkeys, [String(a.key).slice(8)]: a.value } }),
      ...extra,
    });
  }
  const press = (init: KeyInit) => fireEvent.keyDown(window, init);
  const rowOf = (label: string) => screen.getByText(label).closest(".prefs-row") as HTMLElement;
  const line = () => document.querySelector(".hotkey-line")?.textContent;

  it("records chords, ignores repeats and lone modifiers, warns about duplicates and saves", async () => {
    const shell = recordingShell();
    render(<Host initial={{ hotkeys }}>{(d) => <HotkeysSection data={d} />}</Host>);
    fireEvent.click(rowOf("全屏截图").querySelector("button")!);
    await settle();
    expect(shell.called("hotkey_capture_start")).toHaveLength(1);
    expect(line()).toBe("请按下新的快捷键组合。");
    press({ key: "Control", code: "ControlLeft", ctrlKey: true });
    expect(line()).toBe("请按下新的快捷键组合。");
    press({ key: "r", code: "KeyR" });
    expect(line()).toBe("请同时按 Ctrl、Alt、Shift、Win 等修饰键。");
    press({ key: "R", code: "KeyR", ctrlKey: true, altKey: true, shiftKey: true });
    expect(line()).toBe("与「恢复鼠标交互」重复；可继续修改后再保存。");
    expect(screen.getByRole("group", { name: "Ctrl+Alt+Shift+R" })).toBeTruthy();
    press({ key: "k", code: "KeyK", metaKey: true });
    press({ key: "K", code: "KeyK", ctrlKey: true, repeat: true });
    expect(line()).toBe("已记录候选组合，请确认保存；Esc 可取消。");
    expect(screen.getByRole("group", { name: "Cmd+K" })).toBeTruthy();
    // WebKitGTK reports Super only by its own key-down and key-up.
    press({ key: "Super", code: "OSLeft" });
    expect(line()).toBe("已记录候选组合，请确认保存；Esc 可取消。");
    press({ key: "j", code: "KeyJ" });
    expect(screen.getByRole("group", { name: "Cmd+J" })).toBeTruthy();
    fireEvent.keyUp(window, { key: "Super", code: "OSLeft" });
    press({ key: "j", code: "KeyJ" });
    expect(line()).toBe("请同时按 Ctrl、Alt、Shift、Win 等修饰键。");
    press({ key: "K", code: "KeyK", altKey: true });
    expect(screen.getByRole("group", { name: "Alt+K" })).toBeTruthy();
    press({ key: "k", code: "KeyK", metaKey: true });
    press({ key: "Unidentified", code: "", ctrlKey: true });
    expect(line()).toBe("此按键不受支持，请尝试字母、数字、功能键或方向键。");
    fireEvent.click(screen.getByText("保存"));
    await settle();
    expect(shell.called("config_set")[0].args).toEqual({ key: "hotkeys.written_capture", value: "Cmd+K" });
    expect(document.querySelector(".hotkey-line")).toBeNull();
    expect(rowOf("全屏截图").querySelector("[role=group]")?.getAttribute("aria-label")).toBe("Cmd+K");
  });

  it("keeps the row open with the other action's label when the native side refuses", async () => {
    const shell = recordingShell({
      config_set: () => {
        throw "该组合已分配给「move_up」，请先更换另一项快捷键。";
      },
    });
    render(<Host initial={{ hotkeys }}>{(d) => <HotkeysSection data={d} />}</Host>);
    fireEvent.click(rowOf("全屏截图").querySelector("button")!);
    await settle();
    press({ key: "ArrowUp", code: "ArrowUp", ctrlKey: true });
    expect(line()).toBe("与「向上移动」重复；可继续修改后再保存。");
    fireEvent.click(screen.getByText("保存"));
    await settle();
    expect(line()).toBe("该组合已分配给「向上移动」，请先更换另一项快捷键。");
    shell.table.config_set = (a: Record<string, unknown>) => ({ hotkeys: { ...hotkeys, written_capture: a.value } });
    fireEvent.click(screen.getByText("清除"));
    fireEvent.click(screen.getByText("保存"));
    await settle();
    expect(shell.called("config_set").at(-1)?.args).toEqual({ key: "hotkeys.written_capture", value: "" });
    expect(rowOf("全屏截图").textContent).toContain("未设置");
  });

  it("Escape cancels, a failed cancel keeps the row, and leaving resumes the shortcuts", async () => {
    const shell = recordingShell({
      hotkey_capture_cancel: () => {
        throw "全局快捷键恢复失败，请重试：busy";
      },
    });
    const view = render(<Host initial={{ hotkeys }}>{(d) => <HotkeysSection data={d} />}</Host>);
    fireEvent.click(rowOf("向上移动").querySelector("button")!);
    await settle();
    press({ key: "Escape", code: "Escape" });
    await settle();
    expect(line()).toBe("全局快捷键恢复失败，请重试：busy");
    shell.table.hotkey_capture_cancel = null;
    press({ key: "Escape", code: "Escape" });
    await settle();
    expect(document.querySelector(".hotkey-line")).toBeNull();
    expect(shell.called("hotkey_capture_cancel")).toHaveLength(2);
    fireEvent.click(rowOf("向上移动").querySelector("button")!);
    await settle();
    view.unmount();
    expect(shell.called("hotkey_capture_cancel")).toHaveLength(3);
  });
});

describe("side buttons", () => {
  const status = (extra: Record<string, unknown> = {}) => ({ supported: true, active: true, recording: false, session: 4, button: null, ...extra });

  it("polls every 250 ms while recording, and the recorded event beats a read in flight", async () => {
    vi.useFakeTimers({ toFake: ["setInterval", "clearInterval"] });
    let slowRead: ((v: unknown) => void) | null = null;
    let reads = 0;
    const shell = installShell({
      mouse_bindings_status: () => {
        reads++;
        if (reads <= 2) return status(reads === 2 ? { recording: true, session: 5 } : {});
        return new Promise((r) => (slowRead = r));
      },
      mouse_bindings_record: status({ recording: true, session: 5 }),
      mouse_bindings_cancel_record: status({ session: 5 }),
      config_set: (a: Record<string, unknown>) => ({ mouse_bindings: { xbutton1: a.value } }),
    });
    render(<Host initial={{ mouse_bindings: { xbutton1: "none" } }}>{(d) => <SideButtonPanel data={d} />}</Host>);
    await settle();
    expect((screen.getAllByText("测试")[0] as HTMLButtonElement).disabled).toBe(true);
    fireEvent.click(screen.getByText("录制 / 识别侧键"));
    await settle();
    expect(text()).toContain("请按下侧键（10 秒内）…");
    await act(async () => void vi.advanceTimersByTime(250));
    expect(reads).toBe(3);
    await shell.emit("mouse-binding:recorded", { session: 5, button: "xbutton1" });
    expect(text()).toContain("已识别 XBUTTON1 · 侧键 1，请在下方选择动作。");
    expect(text()).toContain("XBUTTON1 · 侧键 1 · 已识别");
    slowRead!(status({ recording: true, session: 5 }));
    await settle();
    expect(text()).toContain("录制 / 识别侧键");
    await act(async () => void vi.advanceTimersByTime(1000));
    expect(reads).toBe(3);
    fireEvent.change(screen.getByLabelText("XBUTTON1 · 侧键 1"), { target: { value: "capture" } });
    await settle();
    expect(shell.called("config_set")[0].args).toEqual({ key: "mouse_bindings.xbutton1", value: "capture" });
    expect(text()).toContain("XBUTTON1 · 侧键 1已绑定全屏截图。");
  });

  it("ends a recording that ran out, cancels on leaving, and says when the hook is unavailable", async () => {
    vi.useFakeTimers({ toFake: ["setInterval", "clearInterval"] });
    const replies = [status(), status({ recording: true, session: 6 }), status({ recording: false, session: 6 })];
    const shell = installShell({
      mouse_bindings_status: () => replies.shift() ?? status({ recording: true, session: 6 }),
      mouse_bindings_record: status({ recording: true, session: 6 }),
      mouse_bindings_cancel_record: status({ session: 6 }),
    });
    const view = render(<Host initial={{}}>{(d) => <SideButtonPanel data={d} />}</Host>);
    await settle();
    fireEvent.click(screen.getByText("录制 / 识别侧键"));
    await settle();
    await act(async () => void vi.advanceTimersByTime(250));
    await settle();
    expect(text()).toContain("侧键录制已结束。");
    fireEvent.click(screen.getByText("录制 / 识别侧键"));
    await settle();
    view.unmount();
    expect(shell.called("mouse_bindings_cancel_record").map((c) => c.args)).toEqual([{ session: 6 }]);

    installShell({ mouse_bindings_status: status({ active: false }) });
    render(<Host initial={{}}>{(d) => <SideButtonPanel data={d} />}</Host>);
    await settle();
    expect(text()).toContain("当前侧键监听不可用；此功能目前仅支持 X11。");
    expect((screen.getByText("录制 / 识别侧键") as HTMLButtonElement).disabled).toBe(true);
  });
});
