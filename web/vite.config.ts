import { readFileSync } from "node:fs";
import { createRequire } from "node:module";
import { defineConfig, type Plugin } from "vite";
import react from "@vitejs/plugin-react";
import tailwindcss from "@tailwindcss/vite";
import { viewPreloads } from "./plugins/viewPreloads";
import { PAGE_MODULES } from "./src/shell/views";

const require = createRequire(import.meta.url);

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
  plugins: [react(), tailwindcss(), galada(), viewPreloads(PAGE_MODULES)],
  server: { port: 1420, strictPort: true },
  build: { outDir: "dist", emptyOutDir: true, target: "es2022" },
  test: {
    environment: "jsdom",
    globals: true,
    include: ["src/**/*.test.{ts,tsx}", "plugins/**/*.test.ts"],
  },
});
