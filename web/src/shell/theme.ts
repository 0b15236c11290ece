import { subscribeEvent } from "../bridge";
import { configGet, surfaceMaterial } from "../commands";
import { at } from "../lib/read";

export type Appearance = "auto" | "light" | "dark";
export type Theme = { appearance: Appearance; accent: string };

export const DEFAULT_ACCENT = "#3a7294";
export const DEFAULT_THEME: Theme = { appearance: "auto", accent: DEFAULT_ACCENT };
const DARK_QUERY = "(prefers-color-scheme: dark)";

// The theme a configuration asks for; anything unexpected falls back to the defaults.
export function readTheme(config: unknown): Theme {
  const appearance = at(config, "app.appearance");
  const accent = at(config, "app.accent");
  return {
    appearance: appearance === "light" || appearance === "dark" ? appearance : "auto",
    accent: typeof accent === "string" && /^#[0-9a-f]{6}$/i.test(accent) ? accent : DEFAULT_ACCENT,
  };
}

const systemDark = () => typeof window.matchMedia === "function" && window.matchMedia(DARK_QUERY).matches;

export function applyTheme(theme: Theme, root: HTMLElement = document.documentElement): void {
  const dark = theme.appearance === "dark" || (theme.appearance === "auto" && systemDark());
  root.classList.toggle("is-dark", dark);
  root.classList.toggle("dark", dark);
  root.style.setProperty("--accent", theme.accent);
}

// Keeps the page's theme current for the page's whole life.
export function startTheme(): void {
  let theme = DEFAULT_THEME;
  applyTheme(theme);
  if (typeof window.matchMedia === "function") {
    window.matchMedia(DARK_QUERY).addEventListener?.("change", () => applyTheme(theme));
  }
  const take = (config: unknown) => {
    theme = readTheme(config);
    applyTheme(theme);
  };
  configGet().then(take, () => {});
  subscribeEvent("config:changed", take).catch(() => {});
  surfaceMaterial().then(
    (material) => {
      if (typeof material === "string") document.documentElement.setAttribute("data-material", material);
    },
    () => {},
  );
}
