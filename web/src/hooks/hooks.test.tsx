import { act, render, renderHook } from "@testing-library/react";
import { useRef } from "react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { formatAccelerator, KeyCaps } from "../keys";
import { installShell, settle } from "../test/mockShell";
import { onEvent } from "./onEvent";
import { nextCardHeight, reportCardHeight } from "./reportCardHeight";
import { reportCardShape } from "./reportCardShape";
import { trackGate } from "./trackGate";
import { trackRunStatus } from "./trackRunStatus";

afterEach(() => {
  delete window.__ORLENDO__;
  vi.useRealTimers();
});

describe("onEvent", () => {
  it("hands deliveries to the newest handler without subscribing again", async () => {
    const shell = installShell();
    const listen = vi.spyOn(window.__ORLENDO__!, "listen");
    const seen: string[] = [];
    const { rerender } = renderHook(({ tag }) => onEvent("x:y", (p) => seen.push(tag + p)), { initialProps: { tag: "a" } });
    await settle();
    rerender({ tag: "b" });
    await shell.emit("x:y", 1);
    expect(seen).toEqual(["b1"]);
    expect(listen).toHaveBeenCalledTimes(1);
  });

  it("cancels a subscription that settles after unmount", async () => {
    let settleListen: (stop: () => void) => void = () => {};
    const stop = vi.fn();
    window.__ORLENDO__ = { invoke: vi.fn(), listen: () => new Promise((r) => (settleListen = r)) };
    const { unmount } = renderHook(() => onEvent("x:y", () => {}));
    unmount();
    settleListen(stop);
    await settle();
    expect(stop).toHaveBeenCalledOnce();
  });
});

describe("card height", () => {
  it.each([
    [100, 1000, -1, "fit-content", 300],
    [304, 1000, 300, "fit-content", null],
    [900, 1000, 300, "fit-content", 600],
    [200, 1000, 500, "fit-content", 300],
    [200, 1000, 500, "grow-only", null],
    [520, 1000, 500, "grow-only", 520],
  ] as const)("content %d on %d available after %d (%s) asks %s", (content, available, last, mode, want) => {
    expect(nextCardHeight(content, available, last, mode)).toBe(want);
  });

  function Card({ mode }: { mode: "grow-only" | "fit-content" }) {
    const box = useRef<HTMLDivElement>(null);
    const pad = useRef<HTMLDivElement>(null);
    reportCardHeight(box, pad, mode);
    return (
      <div ref={pad}>
        <div ref={box} id="card" />
      </div>
    );
  }

  it("sends nothing while the card is closed and at most one request per 150 ms", async () => {
    vi.useFakeTimers();
    const shell = installShell({ window_adjust_height: null });
    Object.defineProperty(window.screen, "availHeight", { value: 1000, configurable: true });
    let content = 100;
    Object.defineProperty(HTMLElement.prototype, "scrollHeight", { configurable: true, get: () => content });
    window.innerHeight = 64;
    const closed = render(<Card mode="grow-only" />);
    await act(async () => void vi.advanceTimersByTime(500));
    expect(shell.called("window_adjust_height")).toHaveLength(0);
    closed.unmount();

    window.innerHeight = 400;
    render(<Card mode="grow-only" />);
    expect(shell.called("window_adjust_height").map((c) => c.args.height)).toEqual([300]);
    content = 900;
    act(() => void window.dispatchEvent(new Event("resize")));
    expect(shell.called("window_adjust_height")).toHaveLength(1);
    await act(async () => void vi.advanceTimersByTime(150));
    expect(shell.called("window_adjust_height").map((c) => c.args.height)).toEqual([300, 600]);
    content = 50;
    await act(async () => void vi.advanceTimersByTime(500));
    act(() => void window.dispatchEvent(new Event("resize")));
    expect(shell.called("window_adjust_height")).toHaveLength(2);
  });
});

describe("card shape", () => {
  function Shaped({ shown }: { shown: boolean }) {
    const card = useRef<HTMLDivElement>(null);
    reportCardShape(card, shown);
    return shown ? <div ref={card} id="shaped" style={{ borderTopLeftRadius: "14px" }} /> : null;
  }

  it("reports the card's box and radius once a frame, only when it changed, and an empty box without a card", async () => {
    const frames: FrameRequestCallback[] = [];
    vi.spyOn(window, "requestAnimationFrame").mockImplementation((cb) => frames.push(cb));
    const flush = () => act(() => void frames.splice(0).forEach((cb) => cb(0)));
    const shell = installShell({ "window:set_card_shape": null });
    let box = { left: 4, top: 4, width: 452, height: 56 };
    vi.spyOn(HTMLElement.prototype, "getBoundingClientRect").mockImplementation(
      () => ({ ...box, right: box.left + box.width, bottom: box.top + box.height, x: box.left, y: box.top }) as DOMRect,
    );
    const sent = () => shell.called("window:set_card_shape").map((c) => c.args.card);
    const view = render(<Shaped shown />);
    flush();
    expect(sent()).toEqual([{ x: 4, y: 4, width: 452, height: 56, radius: 14 }]);
    // Several changes in one frame are one report; a frame with nothing new sends nothing.
    for (const height of [100, 200, 300]) {
      box = { ...box, height };
      act(() => void window.dispatchEvent(new Event("resize")));
    }
    expect(frames).toHaveLength(1);
    flush();
    act(() => void window.dispatchEvent(new Event("resize")));
    flush();
    expect(sent()).toEqual([
      { x: 4, y: 4, width: 452, height: 56, radius: 14 },
      { x: 4, y: 4, width: 452, height: 300, radius: 14 },
    ]);
    view.rerender(<Shaped shown={false} />);
    flush();
    expect(sent().at(-1)).toEqual({ x: 0, y: 0, width: 0, height: 0, radius: 0 });
    await settle();
  });
});

describe("accelerators", () => {
  it.each([
    ["CmdOrCtrl+Shift+L", ["Ctrl", "Shift", "L"]],
    [" Super + Alt + Slash ", ["Win", "Alt", "/"]],
    ["Control+Return+Comma+Space", ["Ctrl", "Enter", ",", "Space"]],
    ["Option+Up++F5", ["Alt", "Up", "F5"]],
    ["", []],
  ])("%j shows %j", (accelerator, labels) => {
    expect(formatAccelerator(accelerator)).toEqual(labels);
  });

  it("draws keycaps with hidden pluses, and one cap for nothing", () => {
    const { container } = render(<KeyCaps accelerator="CmdOrCtrl+Shift+L" />);
    expect(container.textContent).toBe("Ctrl+Shift+L");
    expect(container.querySelectorAll('[aria-hidden="true"]')).toHaveLength(2);
    const empty = render(<KeyCaps accelerator="" />);
    expect(empty.container.querySelector("[role=group]")!.getAttribute("aria-label")).toBe("未设置");
    expect(empty.container.querySelectorAll("kbd")).toHaveLength(1);
  });
});

describe("trackers", () => {
  it("opens the gate only when screen, onboarding and account all hold", async () => {
    const shell = installShell({
      permissions_status: { screen: true, authenticated: true },
      config_get: { app: { onboarding_done: true } },
      window_set_chat_open: null,
    });
    const { result } = renderHook(() => trackGate());
    await settle();
    expect(result.current.gate).toBe("main");
    await shell.emit("capture:permission-needed", { permission: "screen" });
    expect(result.current.gate).toBe("needs_permission");
    expect(shell.called("window_set_chat_open")[0].args).toEqual({ open: false });
    await shell.emit("app:state", { gate: "main" });
    expect(result.current.gate).toBe("main");
    shell.table.permissions_status = { screen: true, authenticated: false };
    await shell.emit("config:changed", { app: { onboarding_done: true } });
    await settle();
    expect(result.current.gate).toBe("needs_permission");
  });

  it("reports a failed bootstrap and a failed permission request", async () => {
    const shell = installShell({ config_get: {}, alert_show: null });
    const { result } = renderHook(() => trackGate());
    await settle();
    expect(result.current.bootError).toBe(true);
    expect(result.current.gate).toBeUndefined();
    await act(() => result.current.grantScreen());
    expect(shell.called("alert_show")[0].args).toEqual({ message: "Permission request failed" });
  });

  it("follows listening, capture and the ask runs", async () => {
    const shell = installShell({
      listen_status: { state: "paused" },
      capture_status: { running: true, frame: 1, target: { kind: "display", label: "A" } },
      ask_runs: [{ session_id: 2, state: "streaming" }, { session_id: null, state: "idle" }],
    });
    const { result } = renderHook(() => trackRunStatus());
    await settle();
    expect(result.current).toMatchObject({ listenWanted: true, listenState: "paused", captureRunning: true, askLive: "streaming" });
    expect(result.current.captureTarget).toEqual({ kind: "display", label: "A" });
    await shell.emit("ask:state", { state: "loading", session_id: 2, run: 1 });
    expect(result.current.listenWanted).toBe(false);
    await shell.emit("ask:state", { state: "idle", session_id: 2 });
    await shell.emit("listen:state", { state: "idle" });
    expect(result.current.askLive).toBe("idle");
    await shell.emit("listen:error", { message: "x" });
    expect(result.current).toMatchObject({ listenState: "error", listenWanted: true });
  });
});
