import { act, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { installShell, settle } from "../test/mockShell";
import { AccountScreen } from "./AccountScreen";
import { AccountSection, qrImage } from "./AccountSection";
import { askModeEarly, sectionForRequest, withTimeout } from "./load";
import PrefsPage from "./PrefsPage";
import { ledgerLabel, priceText, rechargeStorageKey } from "./wallet";

afterEach(() => {
  delete window.__ORLENDO__;
  sessionStorage.clear();
  vi.useRealTimers();
  vi.restoreAllMocks();
});

const text = () => document.body.textContent ?? "";
const config = { app: { onboarding_done: true }, hotkeys: {}, window: { opacity: 1 }, recording: {}, prompts: {} };

function settingsShell(extra: Record<string, unknown> = {}) {
  return installShell({
    prefs_mode: { mode: "settings", section: "" },
    keystore_status: { keys: [] },
    config_get: config,
    model_get_selected: { provider: "platform", model: "m" },
    platform_status: { logged_in: false },
    platform_request: null,
    platform_resume: { logged_in: false },
    desktop_privacy_status: { capture_supported: false, click_through_supported: true, click_through: false },
    mouse_bindings_status: { supported: true, active: false, recording: false, session: 0, button: null },
    "window:set_title": null,
    "app:version": "1.0.5",
    ...extra,
  });
}

const navActive = () => document.querySelector("[aria-current=page]")?.textContent;

describe("preferences page", () => {
  it.each([
    ["recording.listen_mode", "voice"],
    ["privacy.voice", "voice"],
    ["bar", "privacy"],
    ["privacy", "privacy"],
    ["hotkeys.move_up", "hotkeys"],
    ["prompts.screenshot", "presets"],
    ["presets", "presets"],
    ["", "models"],
    ["account", "models"],
    // Tested before the voice rule: "service.voice" is the service's.
    ["service", "service"],
    ["service.voice", "service"],
  ])("section %j opens %s", (request, section) => expect(sectionForRequest(request)).toBe(section));

  it("without the program's own service a request for it opens the account section", () => {
    expect(sectionForRequest("service", false)).toBe("models");
    expect(sectionForRequest("voice", false)).toBe("voice");
  });

  it("offers 模型与语音 second, only when this start signs in to the program's own service", async () => {
    const shell = settingsShell({
      prefs_mode: { mode: "settings", section: "service" },
      service_settings_status: { personal: true, reset_codes: "/d/service/reset-codes.txt" },
      service_settings_get: new Promise(() => {}),
    });
    const page = render(<PrefsPage />);
    await settle();
    const nav = () => [...document.querySelectorAll(".prefs-nav")].map((b) => b.textContent);
    expect(nav()).toEqual(["账号与积分", "模型与语音", "语音识别", "截图识别", "窗口显示", "快捷键"]);
    expect(navActive()).toBe("模型与语音");
    expect(text()).toContain("正在询问各个模型服务…");
    page.unmount();

    shell.table.service_settings_status = { personal: false, reset_codes: null };
    render(<PrefsPage />);
    await settle();
    expect(nav()).toEqual(["账号与积分", "语音识别", "截图识别", "窗口显示", "快捷键"]);
    expect(navActive()).toBe("账号与积分");
  });

  it("shows the account screen for onboarding without reading the settings, and titles the window", async () => {
    const shell = settingsShell({ prefs_mode: { mode: "onboarding", section: "voice" } });
    render(<PrefsPage />);
    await settle();
    expect(text()).toContain("欢迎回来");
    expect(shell.called("config_get")).toHaveLength(0);
    expect(shell.called("window:set_title").map((c) => c.args.title)).toEqual(["Orlendo — 登录"]);
    shell.table.prefs_mode = { mode: "settings", section: "voice" };
    await shell.emit("prefs:mode", { mode: "settings", section: "voice" });
    await settle();
    expect(navActive()).toBe("语音识别");
    expect(shell.called("window:set_title").at(-1)?.args.title).toBe("Orlendo — 设置");
  });

  it("takes the mode asked for as the page started, unless a newer request came first", async () => {
    const shell = settingsShell({ prefs_mode: { mode: "onboarding", section: "" } });
    askModeEarly();
    shell.table.prefs_mode = { mode: "settings", section: "" };
    await settle();
    // Here before the page renders: its first render is the account screen.
    const first = render(<PrefsPage />);
    expect(text()).toContain("正在连接你的账号");
    await settle();
    expect(text()).toContain("欢迎回来");
    expect(shell.called("prefs_mode")).toHaveLength(1);
    first.unmount();

    askModeEarly();
    await shell.emit("prefs:mode", { mode: "settings", section: "voice" });
    shell.table.prefs_mode = { mode: "settings", section: "voice" };
    render(<PrefsPage />);
    await settle();
    expect(navActive()).toBe("语音识别");
    expect(shell.called("prefs_mode")).toHaveLength(3);
  });

  it("follows a new request's section but not the same text again", async () => {
    const shell = settingsShell({ prefs_mode: { mode: "settings", section: "voice" } });
    render(<PrefsPage />);
    await settle();
    expect(navActive()).toBe("语音识别");
    fireEvent.click(screen.getByText("快捷键"));
    expect(navActive()).toBe("快捷键");
    await shell.emit("prefs:mode", { mode: "settings", section: "voice" });
    await settle();
    expect(navActive()).toBe("快捷键");
    expect(shell.called("config_get")).toHaveLength(2);
    shell.table.prefs_mode = { mode: "settings", section: "bar" };
    await shell.emit("prefs:mode", { mode: "settings", section: "bar" });
    await settle();
    expect(navActive()).toBe("窗口显示");
  });

  it("names the command that timed out and retries the whole load", async () => {
    vi.useFakeTimers();
    vi.spyOn(console, "error").mockImplementation(() => {});
    const shell = settingsShell({ config_get: () => new Promise(() => {}) });
    render(<PrefsPage />);
    await settle();
    expect(text()).toContain("正在读取本机设置…");
    expect(text()).not.toContain("返回工作区");
    await act(async () => void vi.advanceTimersByTime(7999));
    expect(text()).not.toContain("加载设置失败");
    await act(async () => void vi.advanceTimersByTime(1));
    await settle();
    expect(text()).toContain("加载设置失败：config_get timed out");
    shell.table.config_get = config;
    fireEvent.click(screen.getByText("Retry"));
    await settle();
    expect(shell.called("prefs_mode")).toHaveLength(2);
    expect(text()).toContain("返回工作区");
  });

  it("a text rejection fails the load without a message", async () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    settingsShell({
      model_get_selected: () => {
        throw "没有可用模型";
      },
    });
    render(<PrefsPage />);
    await settle();
    expect(screen.getByText("Failed to load")).toBeTruthy();
    expect(text()).not.toContain("没有可用模型");
  });

  it("returns to the workspace, showing its own text on failure", async () => {
    const shell = settingsShell({
      window_return_to_workspace: () => {
        throw "The assistant workspace is unavailable.";
      },
    });
    render(<PrefsPage />);
    await settle();
    fireEvent.click(screen.getByText("返回工作区"));
    await settle();
    expect(screen.getByRole("alert").textContent).toBe("无法重新打开工作区，请重试。");
    shell.table.window_return_to_workspace = null;
    fireEvent.click(screen.getByText("返回工作区"));
    await settle();
    expect(screen.queryByRole("alert")).toBeNull();
  });

  it("an older load's answer is dropped for a newer request", async () => {
    let first: (v: unknown) => void = () => {};
    const shell = settingsShell({ prefs_mode: () => new Promise((r) => (first = r)) });
    render(<PrefsPage />);
    await settle();
    await shell.emit("prefs:mode", { mode: "onboarding", section: "" });
    first({ mode: "settings", section: "hotkeys" });
    await settle();
    expect(text()).toContain("欢迎回来");
    expect(shell.called("config_get")).toHaveLength(0);
  });

  it("races a call against 8 s", async () => {
    vi.useFakeTimers();
    const late = withTimeout("x", new Promise(() => {}));
    const caught = late.catch((e: Error) => e.message);
    vi.advanceTimersByTime(8000);
    expect(await caught).toBe("x timed out");
    await expect(withTimeout("y", Promise.resolve(3))).resolves.toBe(3);
  });
});

describe("account screen", () => {
  const fill = (name: string, value: string) =>
    fireEvent.input(document.querySelector(`input[name="${name}"]`)!, { target: { value } });
  const submit = () => fireEvent.submit(document.querySelector("form")!);

  it("resumes first, then signs in with a trimmed e-mail and the password as typed", async () => {
    let resumed: (v: unknown) => void = () => {};
    const shell = installShell({ platform_resume: () => new Promise((r) => (resumed = r)), platform_login: null });
    render(<AccountScreen />);
    await settle();
    expect(screen.getByRole("status").textContent).toContain("正在连接你的账号…");
    resumed({ logged_in: false });
    await settle();
    expect(text()).not.toContain("重新连接已有账号");
    fill("email", "  a@example.com ");
    fill("password", " pw with spaces ");
    submit();
    submit();
    await settle();
    expect(shell.called("platform_login").map((c) => c.args)).toEqual([
      { base: "", email: "a@example.com", password: " pw with spaces " },
    ]);
    expect((document.querySelector('input[name="password"]') as HTMLInputElement).value).toBe("");
  });

  it("a failed resume shows its text and offers reconnecting", async () => {
    const shell = installShell({
      platform_resume: () => {
        throw "服务器连接失败，请检查网络";
      },
    });
    render(<AccountScreen />);
    await settle();
    expect(text()).toContain("服务器连接失败，请检查网络");
    shell.table.platform_resume = { logged_in: true };
    fireEvent.click(screen.getByText("重新连接已有账号"));
    await settle();
    expect(shell.called("platform_resume")).toHaveLength(2);
    expect(text()).not.toContain("重新连接已有账号");
  });

  it("registers only with matching passwords and then signs in", async () => {
    const shell = installShell({
      platform_resume: { logged_in: false },
      platform_public: null,
      platform_login: () => {
        throw "邮箱或密码错误";
      },
    });
    render(<AccountScreen />);
    await settle();
    fireEvent.click(screen.getByText("注册"));
    expect(screen.getByRole("heading", { level: 2 }).textContent).toBe("创建账号");
    fill("email", "b@example.com");
    fill("password", "twelve-chars");
    fill("confirmation", "twelve-charz");
    submit();
    await settle();
    expect(text()).toContain("两次输入的密码不一致");
    expect(shell.calls.filter((c) => c.command !== "platform_resume")).toHaveLength(0);
    fill("confirmation", "twelve-chars");
    submit();
    await settle();
    expect(shell.called("platform_public")[0].args).toEqual({
      base: "",
      action: "register",
      payload: { email: "b@example.com", password: "twelve-chars" },
    });
    expect(screen.getByRole("heading", { level: 2 }).textContent).toBe("欢迎回来");
    expect(text()).toContain("邮箱或密码错误");
    expect((document.querySelector('input[name="password"]') as HTMLInputElement).value).toBe("twelve-chars");
  });

  it("resets in two steps with a trimmed code", async () => {
    const shell = installShell({ platform_resume: { logged_in: false }, platform_public: null });
    render(<AccountScreen />);
    await settle();
    fill("email", "c@example.com ");
    fireEvent.click(screen.getByText("忘记密码？"));
    expect(document.querySelector('input[name="password"]')).toBeNull();
    submit();
    await settle();
    expect(text()).toContain("若邮箱已注册，重置码将发送至邮箱。请在 15 分钟内使用。");
    fireEvent.click(screen.getByText("返回登录"));
    fireEvent.click(screen.getByText("忘记密码？"));
    expect(screen.getByText("发送重置码")).toBeTruthy();
    submit();
    await settle();
    fill("reset-code", "  123456 ");
    fill("password", " new password 1 ");
    submit();
    await settle();
    expect(shell.called("platform_public").map((c) => c.args.payload)).toEqual([
      { email: "c@example.com" },
      { email: "c@example.com" },
      { token: "123456", new_password: " new password 1 " },
    ]);
    expect(text()).toContain("密码已更新，请登录");
    expect((document.querySelector('input[name="email"]') as HTMLInputElement).value).toBe("c@example.com");
  });

  it("on the program's own service the reset hint names the file the code is written to", async () => {
    installShell({
      platform_resume: { logged_in: false },
      platform_public: null,
      service_settings_status: { personal: true, reset_codes: "/home/u/.orlendo-commercial/service/reset-codes.txt" },
    });
    render(<AccountScreen />);
    await settle();
    fill("email", "c@example.com");
    fireEvent.click(screen.getByText("忘记密码？"));
    submit();
    await settle();
    expect(text()).toContain("若邮箱已注册，重置码已写入本机文件 /home/u/.orlendo-commercial/service/reset-codes.txt。请在 15 分钟内使用。");
  });

  it("form constraints hold an invalid e-mail, a short new password and long fields", async () => {
    installShell({ platform_resume: { logged_in: false } });
    render(<AccountScreen />);
    await settle();
    const form = document.querySelector("form")!;
    fill("email", "not-an-address");
    fill("password", "x");
    expect(form.checkValidity()).toBe(false);
    fill("email", "a@example.com");
    expect(form.checkValidity()).toBe(true);
    fireEvent.click(screen.getByText("注册"));
    const pw = document.querySelector('input[name="password"]') as HTMLInputElement;
    expect([pw.minLength, pw.maxLength]).toEqual([12, 128]);
    expect((document.querySelector('input[name="confirmation"]') as HTMLInputElement).maxLength).toBe(128);
  });
});

const PACKAGES = {
  items: [
    { id: "p1", version: 3, name: "小包", amount_minor: 990, credits: 1000 },
    { id: "p2", version: 1, name: "大包", amount_minor: "abc", credits: 5000 },
  ],
};

function accountShell(extra: Record<string, unknown> = {}) {
  return installShell({
    platform_status: { logged_in: true },
    "app:version": "1.0.5",
    platform_request: (args: Record<string, unknown>) => {
      switch (args.action) {
        case "wallet":
          return { available: 1200, held: 30 };
        case "packages":
          return PACKAGES;
        case "ledger":
          return { items: [{ id: "l1", kind: "question", balance_delta: -3 }, { id: "l2", kind: "gift", balance_delta: "+5" }] };
        case "me":
          return { email: "a@example.com" };
        default:
          return null;
      }
    },
    ...extra,
  });
}

describe("account section", () => {
  it.each([
    [990, "9.90"],
    ["1500", "15.00"],
    ["abc", "—"],
    [null, "—"],
  ])("price of %j fen reads %s", (fen, yuan) => expect(priceText(fen)).toBe(yuan));

  it.each([
    ["question", "问答"],
    ["speech", "语音识别"],
    ["recharge", "充值到账"],
    ["redemption", "兑换到账"],
    ["adjustment", "积分调整"],
    ["refund", "积分变动"],
    [undefined, "积分变动"],
  ])("ledger kind %j reads %s", (kind, label) => expect(ledgerLabel(kind)).toBe(label));

  it("shows balance, packages and ledger, and survives missing fields", async () => {
    accountShell();
    render(<AccountSection />);
    await settle();
    expect(text()).toContain("a@example.com");
    expect(text()).toContain("1200");
    expect(text()).toContain("正在使用 30 积分 · 积分永久有效");
    expect(text()).toContain("小包 · ¥9.90 / 1000 积分");
    expect(text()).toContain("大包 · ¥— / 5000 积分");
    expect(text()).toContain("问答");
    expect(text()).toContain("积分变动");
    expect(text()).toContain("当前客户端版本：1.0.5");
  });

  it("an empty or missing package list offers codes only", async () => {
    const shell = accountShell();
    const base = shell.table.platform_request as (a: Record<string, unknown>) => unknown;
    shell.table.platform_request = (a: Record<string, unknown>) => (a.action === "packages" ? { items: null } : base(a));
    render(<AccountSection />);
    await settle();
    expect(text()).toContain("充值暂未开放，可使用兑换码获取积分。");
    expect(document.querySelectorAll(".package-list button")).toHaveLength(0);
  });

  it("reuses the idempotency key after a failed creation and forgets it after a success", async () => {
    let fail = true;
    const shell = accountShell();
    const base = shell.table.platform_request as (a: Record<string, unknown>) => unknown;
    shell.table.platform_request = (a: Record<string, unknown>) => {
      if (a.action !== "create_order") return base(a);
      if (fail) throw "服务器连接失败，请检查网络";
      return { id: "o".repeat(32), credit_state: "credited", payment_state: "paid", code_url: "" };
    };
    render(<AccountSection />);
    await settle();
    fireEvent.click(screen.getByText("小包 · ¥9.90 / 1000 积分"));
    await settle();
    expect(text()).toContain("服务器连接失败，请检查网络");
    const storageKey = rechargeStorageKey({ id: "p1", version: 3 });
    expect(storageKey).toBe("orlendo-recharge-p1-3");
    const kept = sessionStorage.getItem(storageKey);
    expect(kept).toMatch(/^[0-9a-f-]{36}$/);
    fail = false;
    fireEvent.click(screen.getByText("小包 · ¥9.90 / 1000 积分"));
    await settle();
    const creates = shell.called("platform_request").filter((c) => c.args.action === "create_order");
    expect(creates.map((c) => c.args.key)).toEqual([kept, kept]);
    expect(creates[0].args.payload).toEqual({ package_id: "p1", package_version: 3 });
    expect(sessionStorage.getItem(storageKey)).toBeNull();
    expect(text()).toContain("已到账");
    fireEvent.click(screen.getByText("大包 · ¥— / 5000 积分"));
    await settle();
    const other = shell.called("platform_request").filter((c) => c.args.action === "create_order")[2];
    expect(other.args.key).not.toBe(kept);
  });

  it("polls an open order every 3 s until it is credited, then refreshes", async () => {
    vi.useFakeTimers({ toFake: ["setInterval", "clearInterval"] });
    const states = ["pending", "pending", "credited"];
    const shell = accountShell();
    const base = shell.table.platform_request as (a: Record<string, unknown>) => unknown;
    shell.table.platform_request = (a: Record<string, unknown>) => {
      if (a.action === "create_order") return { id: "a".repeat(32), credit_state: "pending", payment_state: "open", code_url: "weixin://wxpay/1" };
      if (a.action === "order") return { id: "a".repeat(32), credit_state: states.shift(), payment_state: "open", code_url: "weixin://wxpay/1" };
      return base(a);
    };
    render(<AccountSection />);
    await settle();
    fireEvent.click(screen.getByText("小包 · ¥9.90 / 1000 积分"));
    await settle();
    const orders = () => shell.called("platform_request").filter((c) => c.args.action === "order");
    await act(async () => void vi.advanceTimersByTime(2999));
    expect(orders()).toHaveLength(0);
    for (let i = 1; i <= 3; i++) {
      await act(async () => void vi.advanceTimersByTime(3000));
      await settle();
      expect(orders()).toHaveLength(i);
    }
    expect(orders()[0].args.payload).toEqual({ id: "a".repeat(32) });
    expect(text()).toContain("积分已到账");
    expect(document.querySelector(".order-line")?.textContent).toBe("已到账");
    expect(shell.called("platform_status")).toHaveLength(2);
    await act(async () => void vi.advanceTimersByTime(30_000));
    expect(orders()).toHaveLength(3);
  });

  it("stops polling a closed order and keeps polling after a failed poll", async () => {
    vi.useFakeTimers({ toFake: ["setInterval", "clearInterval"] });
    const replies: unknown[] = ["订单查询失败", { credit_state: "pending", payment_state: "closed" }];
    const shell = accountShell();
    const base = shell.table.platform_request as (a: Record<string, unknown>) => unknown;
    shell.table.platform_request = (a: Record<string, unknown>) => {
      if (a.action === "create_order") return { id: "b".repeat(32), credit_state: "pending", payment_state: "open" };
      if (a.action === "order") {
        const r = replies.shift();
        if (typeof r === "string") throw r;
        return r;
      }
      return base(a);
    };
    render(<AccountSection />);
    await settle();
    fireEvent.click(screen.getByText("小包 · ¥9.90 / 1000 积分"));
    await settle();
    expect(document.querySelector(".order-line")?.textContent).toBe("正在获取支付状态");
    await act(async () => void vi.advanceTimersByTime(3000));
    await settle();
    expect(text()).toContain("订单查询失败");
    await act(async () => void vi.advanceTimersByTime(3000));
    await settle();
    expect(document.querySelector(".order-line")?.textContent).toBe("订单已关闭");
    const polls = shell.called("platform_request").filter((c) => c.args.action === "order");
    expect(polls.map((c) => c.args.payload)).toEqual([{ id: "b".repeat(32) }, { id: "b".repeat(32) }]);
    await act(async () => void vi.advanceTimersByTime(9000));
    expect(shell.called("platform_request").filter((c) => c.args.action === "order")).toHaveLength(2);
  });

  it("redeems the code as typed and raises the update check", async () => {
    const shell = accountShell();
    const base = shell.table.platform_request as (a: Record<string, unknown>) => unknown;
    shell.table.platform_request = (a: Record<string, unknown>) =>
      a.action === "redeem" ? { already_redeemed: false, credits: 300 } : base(a);
    const heard = vi.fn();
    window.addEventListener("orlendo:check-updates", heard);
    render(<AccountSection />);
    await settle();
    const input = screen.getByPlaceholderText("粘贴兑换码");
    fireEvent.input(input, { target: { value: "   " } });
    expect((screen.getByText("兑换积分") as HTMLButtonElement).disabled).toBe(true);
    fireEvent.input(input, { target: { value: "  CODE-1 " } });
    fireEvent.click(screen.getByText("兑换积分"));
    await settle();
    expect(shell.called("platform_request").find((c) => c.args.action === "redeem")?.args.payload).toEqual({ code: "  CODE-1 " });
    expect(text()).toContain("兑换成功，300 积分已到账");
    expect((input as HTMLInputElement).value).toBe("");
    fireEvent.click(screen.getByText("检查更新"));
    expect(heard).toHaveBeenCalledTimes(1);
    window.removeEventListener("orlendo:check-updates", heard);
  });

  it("signing out refreshes whatever the outcome; signed out shows only the version", async () => {
    const shell = accountShell();
    const base = shell.table.platform_request as (a: Record<string, unknown>) => unknown;
    shell.table.platform_request = (a: Record<string, unknown>) => {
      if (a.action === "logout") throw "登录信息无法保存";
      return base(a);
    };
    render(<AccountSection />);
    await settle();
    shell.table.platform_status = { logged_in: false };
    fireEvent.click(screen.getByText("退出登录"));
    await settle();
    expect(text()).toContain("登录信息无法保存");
    expect(text()).not.toContain("可用积分");
    expect(text()).toContain("检查更新");
  });

  it("draws the payment link as a 220 px QR code", async () => {
    const image = await qrImage("weixin://wxpay/bizpayurl?pr=abc");
    expect(image.startsWith("data:image/png;base64,")).toBe(true);
  });
});
