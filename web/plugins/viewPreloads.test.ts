import type { Rollup } from "vite";
import { afterEach, describe, expect, it } from "vitest";
import { preloadMap, preloadScript, viewPreloads } from "./viewPreloads";

const ROOT = "/w/web";

function chunk(fileName: string, imports: string[], source?: string, isEntry = false): Rollup.OutputChunk {
  return { type: "chunk", fileName, imports, isEntry, facadeModuleId: source ? ROOT + source : null } as Rollup.OutputChunk;
}

// The main script shares a vendor chunk with the preferences page; the alert
// and picker pages share a small icon chunk that the main script does not load.
const bundle = Object.fromEntries(
  [
    chunk("assets/index-1.js", ["assets/vendor-2.js"], "/index.html", true),
    chunk("assets/vendor-2.js", []),
    chunk("assets/PrefsPage-3.js", ["assets/vendor-2.js"], "/src/prefs/PrefsPage.tsx"),
    chunk("assets/AlertPage-4.js", ["assets/x-5.js"], "/src/pages/AlertPage.tsx"),
    chunk("assets/PickerPage-6.js", ["assets/x-5.js"], "/src/pages/PickerPage.tsx"),
    chunk("assets/x-5.js", ["assets/vendor-2.js"]),
  ].map((c) => [c.fileName, c]),
) as Rollup.OutputBundle;

const MODULES = { alert: "/src/pages/AlertPage.tsx", picker: "/src/pages/PickerPage.tsx", prefs: "/src/prefs/PrefsPage.tsx" };

afterEach(() => {
  document.head.innerHTML = "";
  window.history.replaceState(null, "", "/");
});

describe("view preloads", () => {
  it("preload each view's module and its own chunks, not the main script's", () => {
    expect(preloadMap(bundle, MODULES, ROOT)).toEqual({
      alert: ["/assets/AlertPage-4.js", "/assets/x-5.js"],
      picker: ["/assets/PickerPage-6.js", "/assets/x-5.js"],
      prefs: ["/assets/PrefsPage-3.js"],
    });
  });

  it("fail the build for a view without a module", () => {
    expect(() => preloadMap(bundle, { ...MODULES, region: "/src/pages/RegionPage.tsx" }, ROOT)).toThrow(/region/);
  });

  it.each([
    ["?view=alert", ["/assets/AlertPage-4.js", "/assets/x-5.js"]],
    ["?view=prefs&x=1", ["/assets/PrefsPage-3.js"]],
    ["?view=bar", []],
    ["", []],
    ["?view=constructor", []],
    ["?view=__proto__", []],
  ])("with %j the document preloads %j", (search, files) => {
    window.history.replaceState(null, "", "/index.html" + search);
    new Function(preloadScript(preloadMap(bundle, MODULES, ROOT)))();
    const links = [...document.head.querySelectorAll("link")];
    expect(links.map((l) => new URL(l.href).pathname)).toEqual(files);
    for (const l of links) {
      expect(l.rel).toBe("modulepreload");
      // Fetched as the main script is, so the import finds it.
      expect(l.getAttribute("crossorigin")).toBe("");
    }
  });

  it("write the preload ahead of the main script", () => {
    const plugin = viewPreloads(MODULES);
    (plugin.configResolved as (c: { root: string }) => void)({ root: ROOT });
    const transform = plugin.transformIndexHtml as { handler: (html: string, ctx: { bundle: Rollup.OutputBundle }) => string };
    const html = transform.handler('<head><style></style>\n    <script type="module" src="/assets/index-1.js"></script></head>', { bundle });
    expect(html.indexOf('"prefs":["/assets/PrefsPage-3.js"]')).toBeGreaterThan(0);
    expect(html.indexOf("modulepreload")).toBeLessThan(html.indexOf('<script type="module"'));
  });
});
