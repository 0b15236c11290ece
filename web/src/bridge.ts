// The only way pages reach the native side: commands, events and the few
// shell operations the pages are granted.

export type Json = null | boolean | number | string | Json[] | { [key: string]: Json };
export type Unsubscribe = () => void;

interface ShellApi {
  invoke(command: string, args: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (payload: unknown) => void): Promise<Unsubscribe>;
}

declare global {
  interface Window {
    __ORLENDO__?: ShellApi;
  }
}

function shellApi(): ShellApi | undefined {
  return typeof window === "undefined" ? undefined : window.__ORLENDO__;
}

// Keys whose value is undefined never reach the native side.
function definedOnly(args: Record<string, unknown>): Record<string, unknown> {
  const out: Record<string, unknown> = {};
  for (const [key, value] of Object.entries(args)) {
    if (value !== undefined) out[key] = value;
  }
  return out;
}

// Settles with the command's JSON result; fails with its error text (a string).
export async function callCommand<T = unknown>(command: string, args: Record<string, unknown> = {}): Promise<T> {
  const api = shellApi();
  if (!api) throw "bridge unavailable";
  try {
    return (await api.invoke(command, definedOnly(args))) as T;
  } catch (error) {
    throw typeof error === "string" ? error : String(error);
  }
}

// Receives every event sent to all windows or to this window's label.
export async function subscribeEvent<T = unknown>(event: string, handler: (payload: T) => void): Promise<Unsubscribe> {
  const api = shellApi();
  if (!api) throw "bridge unavailable";
  return api.listen(event, (payload) => handler(payload as T));
}

// For failures that have no place on screen.
export function showAlert(message: string): void {
  callCommand("alert_show", { message }).catch(() => {});
}

// Shell operations granted to the pages.
export const openUrl = (url: string) => callCommand<null>("opener:open_url", { url });

// Links written by a model open only over http(s); the opener itself would also
// take mail and phone links, which an answer must not be able to start.
export function openExternal(url: string): void {
  if (!/^https?:\/\//i.test(url)) return;
  openUrl(url).catch(() => {});
}
export const setWindowTitle = (title: string) => callCommand<null>("window:set_title", { title });
export const appVersion = () => callCommand<string>("app:version");

// The card a page draws inside its transparent stage, in the viewport's CSS pixels.
export type CardBox = { x: number; y: number; width: number; height: number; radius: number };
export const windowSetCardShape = (card: CardBox, surface?: string) =>
  callCommand<null>("window:set_card_shape", { card, surface });
// Whether the workspace can show the desktop through its card (a compositing
// manager runs); "compositing:changed" tells when that changes.
export const windowComposited = () => callCommand<boolean>("window:composited");

// Address of a local file (a recording, an attachment) through the asset protocol.
export function assetUrl(path: string): string {
  return "nelvo-asset://localhost" + path.split("/").map(encodeURIComponent).join("/");
}

// The window label this page was opened for (the `view` query parameter);
// null when the page was opened without one.
export function currentView(): string | null {
  return new URLSearchParams(window.location.search).get("view");
}
