// Readers for payloads and replies from the native side: a missing, null or
// mistyped field counts as absent, so a bad payload never breaks a page.

export type Obj = Record<string, unknown>;

export const isObj = (v: unknown): v is Obj => typeof v === "object" && v !== null && !Array.isArray(v);
export const obj = (v: unknown): Obj => (isObj(v) ? v : {});
export const str = (v: unknown, fallback = ""): string => (typeof v === "string" ? v : fallback);
export const optStr = (v: unknown): string | undefined => (typeof v === "string" ? v : undefined);
export const bool = (v: unknown, fallback = false): boolean => (typeof v === "boolean" ? v : fallback);
export const num = (v: unknown): number | undefined => (typeof v === "number" && Number.isFinite(v) ? v : undefined);
export const arr = (v: unknown): unknown[] => (Array.isArray(v) ? v : []);
export const strList = (v: unknown): string[] => arr(v).filter((x): x is string => typeof x === "string");

export const field = (v: unknown, key: string): unknown => (isObj(v) ? v[key] : undefined);

// The value at a dotted path of nested objects ("app.accent").
export function at(v: unknown, path: string): unknown {
  let cur: unknown = v;
  for (const key of path.split(".")) {
    if (!isObj(cur)) return undefined;
    cur = cur[key];
  }
  return cur;
}

// A command failure as the text the page shows.
export function failureText(error: unknown, fallback: string): string {
  if (typeof error === "string") return error || fallback;
  if (error instanceof Error && error.message) return error.message;
  return fallback;
}
