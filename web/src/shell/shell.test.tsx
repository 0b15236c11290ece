import { render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { installShell, settle } from "../test/mockShell";
import { CHECK_UPDATES_EVENT, UpdateChecker, updatePageAddress } from "../update/UpdateChecker";
import { ownPage, Shell } from "./Shell";
import { PAGE_MODULES } from "./views";
import { applyTheme, DEFAULT_ACCENT, readTheme } from "./theme";

afterEach(() => {
  delete window.__ORLENDO__;
  vi.useRealTimers();
});

describe("theme", () => {
  it.each([
    [{ app: { appearance: "dark", accent: "#ABCDEF" } }, "dark", "#ABCDEF"],
    [{ app: { appearance: "light", accent: "#12345" } }, "light", DEFAULT_ACCENT],
    [{ app: { appearance: "system", accent: "red" } }, "auto", DEFAULT_ACCENT],
    [{ app: { accent: "#1234567" } }, "auto", DEFAULT_ACCENT],
    [{ app: null }, "auto", DEFAULT_ACCENT],
    [null, "auto", DEFAULT_ACCENT],
  ])("%j gives %s with %s", (config, appearance, accent) => {
    expect(readTheme(config)).toEqual({ appearance, accent });
  });

  it.each([
    ["auto", true, true],
    ["auto", false, false],
    ["light", true, false],
    ["dark", false, true],
  ] as const)("%s with a dark system (%s) is dark: %s", (appearance, systemDark, dark) => {
    window.matchMedia = vi.fn().mockReturnValue({ matches: systemDark }) as unknown as typeof window.matchMedia;
    const root = document.createElement("html");
    applyTheme({ appearance, accent: "#112233" }, root);
    expect(root.classList.contains("is-dark")).toBe(dark);
    expect(root.classList.contains("dark")).toBe(dark);
    expect(root.style.getPropertyValue("--accent")).toBe("#112233");
  });
});

describe("views", () => {
  it.each([
    [null, "截图解答", true],
    ["bar", "截图解答", true],
    ["settings", "截图解答", false],
    ["alert", null, false],
    ["prefs", "欢迎回来", true],
  ])("view %j shows %j, update checker %s", async (view, text, checker) => {
    const shell = installShell({
      platform_request: null,
      presets_list: [],
      prefs_mode: { mode: "onboarding", section: "" },
      platform_resume: { logged_in: false },
    });
    render(<Shell view={view} />);
    await settle();
    if (text) expect(await screen.findAllByText(text, { exact: false })).not.toHaveLength(0);
    expect(shell.called("platform_request").some((c) => c.args.action === "updates")).toBe(checker);
  });
});

describe("page modules", () => {
  // Every own view: the selector its page renders at once, before any answer.
  const firstMarks: [string, string][] = [
    ["prefs", ".prefs-shell"],
    ["palette", ".palette-stage"],
    ["picker", ".picker-stage"],
  ];

  it("has a module for every own view and none for the bar's", async () => {
    for (const view of Object.keys(PAGE_MODULES)) {
      const page = ownPage(view);
      expect(page, view).not.toBeNull();
      expect(typeof (await page!.load()).default, view).toBe("function");
      expect(ownPage(view), view).toBe(page);
    }
    for (const view of [null, "bar", "settings", "constructor", "__proto__"]) expect(ownPage(view), String(view)).toBeNull();
  });

  it.each(firstMarks)("a loaded %s module shows its page in the first render", async (view, mark) => {
    installShell({ platform_request: null, presets_list: [], prefs_mode: { mode: "onboarding", section: "" } });
    await ownPage(view)!.load();
    const { container } = render(<Shell view={view} />);
    // No boundary fallback in between: the page is there without waiting.
    expect(container.querySelector(mark)).not.toBeNull();
    await settle();
  });
});

describe("update checker", () => {
  it.each([
    [{ url: "https://orlendo.example/a/b?c", page_url: "   " }, "https://orlendo.example/#download"],
    [{ url: "https://orlendo.example:8443/x", page_url: "http://orlendo.example/up" }, "https://orlendo.example:8443/#download"],
    [{ url: "https://x.example", page_url: " https://x.example/update " }, "https://x.example/update"],
    [{ url: "https://u:p@x.example/" }, null],
    [{ url: "http://x.example/" }, null],
    [{ url: "not a url" }, null],
  ])("%j opens %j", (record, address) => {
    expect(updatePageAddress(record)).toBe(address);
  });

  it("stops asking after a null answer, but a manual check asks again", async () => {
    vi.useFakeTimers();
    const shell = installShell({ platform_request: null });
    render(<UpdateChecker auto />);
    await settle();
    window.dispatchEvent(new Event("focus"));
    await vi.advanceTimersByTimeAsync(120_000);
    expect(shell.called("platform_request")).toHaveLength(1);
    window.dispatchEvent(new Event(CHECK_UPDATES_EVENT));
    await settle();
    expect(shell.called("platform_request")).toHaveLength(2);
    expect(screen.getByText("当前客户端已是最新版本。")).toBeTruthy();
  });

  it("shows the dialog after a claim, opens the page and dismisses", async () => {
    const record = { version: "2.0.0", notes: "", url: "https://orlendo.example/x" };
    const shell = installShell({
      platform_request: (a: Record<string, unknown>) => (a.action === "updates" ? record : a.action === "update_prompt_claim" ? true : null),
      "opener:open_url": null,
    });
    render(<UpdateChecker auto />);
    expect(await screen.findByText("发现新版本 2.0.0")).toBeTruthy();
    expect(screen.getByText("暂无更新说明。")).toBeTruthy();
    screen.getByText("更新").click();
    await settle();
    expect(shell.called("opener:open_url")[0].args).toEqual({ url: "https://orlendo.example/#download" });
    expect(shell.called("platform_request").at(-1)!.args.action).toBe("update_prompt_dismiss");
    expect(screen.queryByRole("dialog")).toBeNull();
  });

  it("tells a manual check that another window holds the prompt", async () => {
    installShell({
      platform_request: (a: Record<string, unknown>) => (a.action === "updates" ? { version: "2", url: "https://x.example" } : false),
    });
    render(<UpdateChecker auto={false} />);
    window.dispatchEvent(new Event(CHECK_UPDATES_EVENT));
    expect(await screen.findByText("更新提示已在另一个窗口显示。")).toBeTruthy();
  });
});
