import { afterEach, describe, expect, it, vi } from "vitest";
import { assetUrl, callCommand, subscribeEvent } from "./bridge";

afterEach(() => {
  delete window.__ORLENDO__;
});

describe("bridge", () => {
  it("leaves undefined keys out and passes the reply through", async () => {
    const invoke = vi.fn().mockResolvedValue({ ok: 1 });
    window.__ORLENDO__ = { invoke, listen: vi.fn() };
    await expect(callCommand("ask_send", { text: "hi", listenId: undefined, withScreen: false })).resolves.toEqual({
      ok: 1,
    });
    expect(invoke).toHaveBeenCalledWith("ask_send", { text: "hi", withScreen: false });
  });

  it("fails with the command's error text as a string", async () => {
    window.__ORLENDO__ = { invoke: vi.fn().mockRejectedValue("Command nope not found"), listen: vi.fn() };
    await expect(callCommand("nope")).rejects.toBe("Command nope not found");
  });

  it("fails without a shell and hands payloads to subscribers", async () => {
    await expect(callCommand("config_get")).rejects.toBe("bridge unavailable");
    let deliver: (payload: unknown) => void = () => {};
    const stop = vi.fn();
    window.__ORLENDO__ = {
      invoke: vi.fn(),
      listen: vi.fn(async (_event, handler) => {
        deliver = handler;
        return stop;
      }),
    };
    const seen: unknown[] = [];
    const unsubscribe = await subscribeEvent("ask:chunk", (p) => seen.push(p));
    deliver({ text: "a" });
    unsubscribe();
    expect(seen).toEqual([{ text: "a" }]);
    expect(stop).toHaveBeenCalledOnce();
  });

  it("addresses local files through the asset protocol", () => {
    expect(assetUrl("/home/u/a b/#1.wav")).toBe("nelvo-asset://localhost/home/u/a%20b/%231.wav");
  });
});
