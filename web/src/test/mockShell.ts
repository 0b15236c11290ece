// A scripted native side for page tests: commands answer from a table, events
// are delivered on demand, and every call is recorded.
import { act } from "@testing-library/react";

export type Handler = (args: Record<string, unknown>) => unknown;
export type Call = { command: string; args: Record<string, unknown> };

export function installShell(handlers: Record<string, Handler | unknown> = {}) {
  const calls: Call[] = [];
  const listeners = new Map<string, Set<(p: unknown) => void>>();
  const table: Record<string, Handler | unknown> = { ...handlers };
  window.__ORLENDO__ = {
    invoke: async (command: string, args: Record<string, unknown>) => {
      calls.push({ command, args });
      if (!Object.hasOwn(table, command)) throw "Command " + command + " not found";
      const h = table[command];
      return typeof h === "function" ? await (h as Handler)(args) : h;
    },
    listen: async (event: string, handler: (p: unknown) => void) => {
      let set = listeners.get(event);
      if (!set) listeners.set(event, (set = new Set()));
      set.add(handler);
      return () => set.delete(handler);
    },
  };
  return {
    calls,
    table,
    called: (command: string) => calls.filter((c) => c.command === command),
    listening: (event: string) => listeners.get(event)?.size ?? 0,
    emit: async (event: string, payload: unknown) => {
      await act(async () => {
        for (const h of [...(listeners.get(event) ?? [])]) h(payload);
      });
    },
  };
}

// One turn of the event loop, which fake timers leave alone.
const nextTask = () =>
  new Promise<void>((resolve) => {
    const channel = new MessageChannel();
    channel.port1.onmessage = () => {
      channel.port1.close();
      resolve();
    };
    channel.port2.postMessage(null);
  });

// Lets pending promise callbacks run, then the effects of what they rendered,
// and what those started, a few rounds deep. React's act goes on by itself
// until no work is left; Preact's runs the effects when its scope ends.
export async function settle() {
  for (let round = 0; round < 3; round++) {
    await act(async () => {
      for (let i = 0; i < 5; i++) await Promise.resolve();
      await nextTask();
    });
  }
}

// Lets the page draw `count` frames (what waits for the first frame runs then).
export async function frames(count = 2) {
  await act(async () => {
    for (let i = 0; i < count; i++) await new Promise<void>((resolve) => requestAnimationFrame(() => resolve()));
  });
  await settle();
}
