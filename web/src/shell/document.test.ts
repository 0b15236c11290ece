import { readFileSync } from "node:fs";
import { resolve } from "node:path";
import { describe, expect, it, vi } from "vitest";

// The page document's own splash script, run as the engine runs it while parsing.
const html = readFileSync(resolve(__dirname, "../../index.html"), "utf8");
const splashScript = [...html.matchAll(/<script>([\s\S]*?)<\/script>/g)].map((m) => m[1]).join("\n");

function load(search: string) {
  document.documentElement.innerHTML = html.replace(/<script[\s\S]*?<\/script>/g, "");
  window.history.replaceState(null, "", "/index.html" + search);
  const load = vi.fn().mockResolvedValue([]);
  Object.defineProperty(document, "fonts", { value: { load }, configurable: true });
  new Function(splashScript)();
  return { splash: document.getElementById("boot-splash"), load };
}

describe("page document", () => {
  it.each([
    ["?view=bar", true],
    ["", false],
    ["?view=alert", false],
    ["?view=Bar", false],
    ["?view=bar&view=x", true],
  ])("with %j the splash shows: %s", async (search, shown) => {
    const { splash, load: fontLoad } = load(search);
    expect(splash !== null).toBe(shown);
    // Only the splash's face is fetched by the splash; the other views leave it alone.
    if (!splash) return expect(fontLoad).not.toHaveBeenCalledWith("24px Galada");
    expect(splash.classList.contains("show")).toBe(true);
    expect(fontLoad).toHaveBeenCalledWith("24px Galada");
    await Promise.resolve();
    await Promise.resolve();
    expect(splash.classList.contains("ready")).toBe(true);
  });

  it("holds the parts the shell relies on", () => {
    expect(html).toMatch(/<html lang="en">/);
    // The windows' icons are the program's own: the pages fetch none.
    expect(html).not.toMatch(/rel="icon"|rel="preload" href="\/fonts\/galada/);
    const { splash } = load("?view=bar");
    expect(splash?.getAttribute("aria-hidden")).toBe("true");
    expect(splash?.previousElementSibling?.id).toBe("root");
    expect([...document.querySelectorAll(".boot-letter")].map((l) => l.textContent).join("")).toBe("Nelvo");
    // Drawn in the document itself: a picture file would be fetched, and decoded by a page of its own.
    expect(document.querySelector("svg.boot-mark")).not.toBeNull();
  });
});
