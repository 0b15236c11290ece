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

// Lets pending promise callbacks run.
export const settle = () => act(async () => {
  for (let i = 0; i < 5; i++) await Promise.resolve();
});
