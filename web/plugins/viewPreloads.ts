// The page document starts fetching its view's page module (and the chunks
// that module imports) while the main script is still on its way, instead of
// after the main script has run.
import type { Plugin, Rollup } from "vite";

export type PreloadMap = Record<string, string[]>;

// view -> files ("/assets/...") for each of `modules` (view -> source path
// under `root`); the entry's own chunks are left out, the main script loads them.
export function preloadMap(bundle: Rollup.OutputBundle, modules: Readonly<Record<string, string>>, root: string): PreloadMap {
  const chunks = Object.values(bundle).filter((c): c is Rollup.OutputChunk => c.type === "chunk");
  const byFile = new Map(chunks.map((c) => [c.fileName, c]));
  const entry = new Set<string>();
  const walk = (file: string, into: Set<string>) => {
    if (into.has(file)) return;
    into.add(file);
    for (const dep of byFile.get(file)?.imports ?? []) walk(dep, into);
  };
  for (const c of chunks) if (c.isEntry) walk(c.fileName, entry);
  const map: PreloadMap = {};
  for (const [view, source] of Object.entries(modules)) {
    const chunk = chunks.find((c) => c.facadeModuleId === root + source);
    if (!chunk) throw new Error(`no chunk for the ${view} page (${source})`);
    const files = new Set<string>();
    walk(chunk.fileName, files);
    map[view] = [...files].filter((f) => !entry.has(f)).map((f) => "/" + f);
  }
  return map;
}

// Runs while the document is parsed, ahead of the main script.
export function preloadScript(map: PreloadMap): string {
  return `(function () {
  var files = ${JSON.stringify(map)};
  var view = new URLSearchParams(location.search).get("view");
  if (view === null || !Object.prototype.hasOwnProperty.call(files, view)) return;
  files[view].forEach(function (href) {
    var link = document.createElement("link");
    link.rel = "modulepreload";
    // As the main script is fetched, so the import finds this fetch in the module map.
    link.crossOrigin = "";
    link.href = href;
    document.head.appendChild(link);
  });
})();`;
}

export function viewPreloads(modules: Readonly<Record<string, string>>): Plugin {
  let root = "";
  return {
    name: "orlendo-view-preloads",
    apply: "build",
    configResolved(config) {
      root = config.root;
    },
    transformIndexHtml: {
      order: "post",
      handler(html, ctx) {
        if (!ctx.bundle) return html;
        const script = `<script>${preloadScript(preloadMap(ctx.bundle, modules, root))}</script>\n    `;
        const at = html.indexOf('<script type="module"');
        if (at < 0) throw new Error("the page document has no main script");
        return html.slice(0, at) + script + html.slice(at);
      },
    },
  };
}
