import { act, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { installShell, settle } from "../test/mockShell";
import AlertPage from "./AlertPage";
import PalettePage, { moveSelection, presetSlug, visiblePresets } from "./PalettePage";
import PickerPage from "./PickerPage";
import RegionPage, { rectFromPoints } from "./RegionPage";

// jsdom has no pointer events; mouse events carry the same coordinates.
if (typeof window.PointerEvent === "undefined") {
  (window as unknown as { PointerEvent: unknown }).PointerEvent = class extends MouseEvent {
    pointerId: number;
    constructor(type: string, init: PointerEventInit = {}) {
      super(type, init);
      this.pointerId = init.pointerId ?? 0;
    }
  };
}

afterEach(() => {
  delete window.__ORLENDO__;
  vi.useRealTimers();
});

describe("alert page", () => {
  it("dismisses once, 6 s after the newest of two alerts", async () => {
    vi.useFakeTimers();
    const shell = installShell({ alert_current: { message: "first" }, alert_dismiss: null });
    render(<AlertPage />);
    await settle();
    expect(screen.getByText("first").getAttribute("title")).toBe("first");
    await act(async () => void vi.advanceTimersByTime(4000));
    await shell.emit("alert:show", { message: "second" });
    await act(async () => void vi.advanceTimersByTime(5999));
    expect(shell.called("alert_dismiss")).toHaveLength(0);
    await act(async () => void vi.advanceTimersByTime(1));
    expect(shell.called("alert_dismiss")).toHaveLength(1);
    await act(async () => void vi.advanceTimersByTime(20000));
    expect(shell.called("alert_dismiss")).toHaveLength(1);
    expect(screen.getByText("second")).toBeTruthy();
    expect(screen.getByText("Nelvo ran into a problem")).toBeTruthy();
  });
});

const PRESETS = [
  { id: "b:concise", name: "Concise", text: "Be brief" },
  { id: "b:advocate", name: "Devil's advocate", text: "Argue" },
  { id: "c:1", name: "Übersetzen", text: "t" },
];

describe("palette", () => {
  it.each([
    ["Devil's advocate", "devil-s-advocate"],
    ["  C++ / Rust!  ", "c-rust"],
    ["Übersetzen", "bersetzen"],
  ])("slug of %j is %j", (name, slug) => expect(presetSlug(name)).toBe(slug));

  it.each([
    ["", ["b:concise", "b:advocate", "c:1"]],
    ["CONC", ["b:concise"]],
    ["devil-s", ["b:advocate"]],
    ["  Devil ", ["b:advocate"]],
    ["zzz", []],
  ])("filter %j shows %j", (query, ids) => {
    expect(visiblePresets(PRESETS, query).map((p) => p.id)).toEqual(ids);
  });

  it.each([
    ["ArrowDown", 2, 3, 0],
    ["ArrowUp", 0, 3, 2],
    ["ArrowDown", 0, 0, 0],
    ["Home", 2, 3, 0],
    ["End", 0, 3, 2],
    ["End", 0, 0, 0],
    ["x", 1, 3, undefined],
  ])("%s from %d of %d selects %s", (key, from, count, to) => {
    expect(moveSelection(key, from, count)).toBe(to);
  });

  it("moves by forwarded keys, ignores composition, and selects with Enter", async () => {
    const shell = installShell({ presets_list: PRESETS, presets_palette_select: null, presets_palette_height: null });
    render(<PalettePage />);
    await settle();
    await shell.emit("palette:key", { key: "ArrowUp" });
    fireEvent.keyDown(window, { key: "ArrowDown", isComposing: true });
    fireEvent.keyDown(window, { key: "ArrowDown", keyCode: 229 });
    await shell.emit("palette:key", { key: "Enter" });
    expect(shell.called("presets_palette_select").map((c) => c.args.id)).toEqual(["c:1"]);
    await shell.emit("palette:query", { query: " ZZZ " });
    expect(screen.getByText("No match for “zzz”.")).toBeTruthy();
    expect(screen.getByText("/zzz")).toBeTruthy();
    await shell.emit("palette:key", { key: "Enter" });
    expect(shell.called("presets_palette_select")).toHaveLength(1);
  });

  it("says so when there are no presets and a reload fails", async () => {
    installShell({ presets_palette_height: null });
    render(<PalettePage />);
    await settle();
    expect(screen.getByText("No presets yet.")).toBeTruthy();
  });
});

describe("picker", () => {
  it("clears thumbnails on every opening and groups the targets", async () => {
    const shell = installShell({
      capture_pick_list: [{ id: "d:0", kind: "display", label: "Display 1", w: 1, h: 1 }],
      capture_pick_select: () => Promise.reject("window no longer available"),
    });
    const { container } = render(<PickerPage />);
    await settle();
    expect(screen.getByText("Screens")).toBeTruthy();
    expect(screen.queryByText("Windows")).toBeNull();
    await shell.emit("picker:thumb", { id: "d:0", jpeg: "AAAA" });
    expect(container.querySelectorAll(".picker-thumb img")).toHaveLength(1);
    await shell.emit("picker:open", null);
    await settle();
    expect(container.querySelectorAll(".picker-thumb img")).toHaveLength(0);
    fireEvent.click(screen.getByText("Display 1"));
    await settle();
    expect(screen.getByText("window no longer available — pick again")).toBeTruthy();
  });

  it("cancels on Escape and reports a failed listing", async () => {
    const shell = installShell({ capture_pick_cancel: null });
    render(<PickerPage />);
    await settle();
    expect(screen.getByText("Could not list shareable content")).toBeTruthy();
    fireEvent.keyDown(window, { key: "Escape" });
    expect(shell.called("capture_pick_cancel")).toHaveLength(1);
  });
});

describe("region", () => {
  it.each([
    [{ x: 10, y: 20 }, { x: 110, y: 70 }, { x: 0.1, y: 0.2, width: 0.9, height: 0.5 }],
    [{ x: 110, y: 70 }, { x: 10, y: 20 }, { x: 0.1, y: 0.2, width: 0.9, height: 0.5 }],
    [{ x: 50, y: 50 }, { x: 400, y: -30 }, { x: 0.5, y: 0, width: 0.5, height: 0.5 }],
  ])("from %j to %j is %j", (a, b, rect) => {
    expect(rectFromPoints(a, b, 100, 100)).toEqual(rect);
  });

  function drag(el: Element, from: [number, number], to: [number, number]) {
    fireEvent.pointerDown(el, { button: 0, clientX: from[0], clientY: from[1], pointerId: 1 });
    fireEvent.pointerMove(el, { clientX: to[0], clientY: to[1], pointerId: 1 });
    fireEvent.pointerUp(el, { clientX: to[0], clientY: to[1], pointerId: 1 });
  }

  it("sends nothing for small drags, once per submission, again after a failure", async () => {
    window.innerWidth = 800;
    window.innerHeight = 600;
    let fail = true;
    const shell = installShell({
      written_region_current: { id: 7, name: "s", jpegBase64: "AA", width: 800, height: 600 },
      written_region_finish: () => (fail ? Promise.reject("截图区域太小，请重新选择") : new Promise(() => {})),
      written_region_cancel: null,
    });
    const { container } = render(<RegionPage />);
    await settle();
    const area = container.querySelector(".ob-region")!;
    drag(area, [100, 100], [100, 100]);
    drag(area, [100, 100], [102, 300]);
    expect(shell.called("written_region_finish")).toHaveLength(0);
    drag(area, [500, 400], [100, 100]);
    await settle();
    expect(shell.called("written_region_finish")[0].args).toEqual({ id: 7, rect: { x: 0.125, y: 1 / 6, width: 0.5, height: 0.5 } });
    expect(screen.getByText("截图区域太小，请重新选择")).toBeTruthy();
    fail = false;
    drag(area, [100, 100], [300, 300]);
    drag(area, [100, 100], [400, 400]);
    await settle();
    expect(shell.called("written_region_finish")).toHaveLength(2);
    fireEvent.contextMenu(area);
    expect(shell.called("written_region_cancel")[0].args).toEqual({ id: 7 });
  });

  it("drops a picture that arrives after a cancel", async () => {
    let answer: (v: unknown) => void = () => {};
    const shell = installShell({ written_region_current: () => new Promise((r) => (answer = r)), written_region_cancel: null });
    const { container } = render(<RegionPage />);
    fireEvent.keyDown(window, { key: "Escape" });
    answer({ id: 1, jpegBase64: "AA" });
    await settle();
    expect(container.querySelector(".ob-region-image")).toBeNull();
    expect(shell.called("written_region_cancel")[0].args).toEqual({});
    expect(screen.getByText("拖动选择截图区域 · 松开鼠标完成 · Esc / 右键取消")).toBeTruthy();
  });
});

describe("bad payloads", () => {
  const junk = [null, 5, "x", [1, null], { id: [], message: 3, query: {}, key: 9, jpeg: null }];
  const pages = [
    ["alert", AlertPage, ["alert_current"], ["alert:show"]],
    ["palette", PalettePage, ["presets_list"], ["palette:open", "palette:query", "palette:key"]],
    ["picker", PickerPage, ["capture_pick_list"], ["picker:open", "picker:thumb"]],
    ["region", RegionPage, ["written_region_current"], ["written:region-open"]],
  ] as const;
  it.each(pages.flatMap(([name, Page, commands, events]) => junk.map((j) => [name, JSON.stringify(j), Page, commands, events, j] as const)))(
    "the %s page survives %s",
    async (_name, _shown, Page, commands, events, j) => {
      const shell = installShell(Object.fromEntries([...commands.map((c) => [c, j]), ["presets_palette_height", null]]));
      const { container } = render(<Page />);
      await settle();
      for (const e of events) await shell.emit(e, j);
      await settle();
      expect(container).toBeTruthy();
      if (_name !== "alert") expect(container.textContent).not.toBe("");
    },
  );
});
