import { readFileSync } from "node:fs";
import { createRequire } from "node:module";
import { fileURLToPath } from "node:url";
import { defineConfig, type Plugin } from "vite";
import react from "@vitejs/plugin-react";
import tailwindcss from "@tailwindcss/vite";
import { cjkFaces } from "./plugins/cjkFaces";
import { viewPreloads } from "./plugins/viewPreloads";
import { PAGE_MODULES } from "./src/shell/views";

const require = createRequire(import.meta.url);

// The pages' component framework, chosen here alone: Preact through its
// React layer, or with ORLENDO_RENDERER=react, React. Every import of react
// and react-dom, ours and our dependencies', resolves through this block.
const renderer = process.env.ORLENDO_RENDERER ?? "preact";
if (renderer !== "react" && renderer !== "preact") throw new Error(`ORLENDO_RENDERER is ${renderer}: react or preact`);
const preact = renderer === "preact";
const rendererAliases = preact
  ? [
      { find: /^react$/, replacement: "preact/compat" },
      { find: /^react\/jsx-(dev-)?runtime$/, replacement: "preact/compat/jsx-$1runtime" },
      { find: /^react-dom$/, replacement: "preact/compat" },
      { find: /^react-dom\/client$/, replacement: fileURLToPath(new URL("./src/shell/preactClient.ts", import.meta.url)) },
      { find: /^react-dom\/test-utils$/, replacement: "preact/test-utils" },
      { find: /^react-dom\/server$/, replacement: "preact/compat/server" },
    ]
  : [];
// The test run loads these itself (not through Node), in their ES builds, so
// they take the aliases and one renderer runs; their CommonJS builds would
// require react through Node.
const testResolve = preact && process.env.VITEST
  ? { mainFields: ["module", "jsnext:main", "jsnext"], conditions: ["module", "browser", "development|production"] }
  : {};
const importsReact = preact ? ["preact", "@testing-library/react", "react-markdown", "lucide-react"] : [];

// The splash wordmark's face, preloaded by the page document under a fixed name.
function galada(): Plugin {
  const file = require.resolve("@fontsource/galada/files/galada-latin-400-normal.woff2");
  return {
    name: "orlendo-galada",
    generateBundle() {
      this.emitFile({ type: "asset", fileName: "fonts/galada.woff2", source: readFileSync(file) });
    },
    configureServer(server) {
      server.middlewares.use("/fonts/galada.woff2", (_req, res) => {
        res.setHeader("Content-Type", "font/woff2");
        res.end(readFileSync(file));
      });
    },
  };
}

export default defineConfig({
  plugins: [
    react(),
    tailwindcss(),
    galada(),
    viewPreloads(PAGE_MODULES),
    cjkFaces(fileURLToPath(new URL("../scripts/subset-cjk", import.meta.url))),
  ],
  // Scripts in ASCII (other characters escaped): the engine keeps an ASCII
  // source in one byte a character, and a source with Chinese text in two.
  esbuild: { charset: "ascii" },
  resolve: { alias: rendererAliases, ...testResolve },
  server: { port: 1420, strictPort: true },
  build: { outDir: "dist", emptyOutDir: true, target: "es2022" },
  test: {
    environment: "jsdom",
    globals: true,
    include: ["src/**/*.test.{ts,tsx}", "plugins/**/*.test.ts"],
    setupFiles: ["src/test/setup.ts"],
    server: { deps: { inline: importsReact } },
  },
});
