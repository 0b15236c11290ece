import { execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import type { Rollup } from "vite";
import { describe, expect, it } from "vitest";
import { bundleCharacters } from "./cjkFaces";

const SCRIPT = resolve(__dirname, "../../scripts/subset-cjk");

function chunk(fileName: string, code: string): Rollup.OutputChunk {
  return { type: "chunk", fileName, code } as Rollup.OutputChunk;
}
function asset(fileName: string, source: string | Uint8Array): Rollup.OutputAsset {
  return { type: "asset", fileName, source } as Rollup.OutputAsset;
}

describe("the pages' CJK faces", () => {
  it("hold every character of the scripts, style sheets and document, escaped ones too", () => {
    const bundle = {
      a: chunk("assets/index.js", 'const t = "设置"; const u = "\\u5de5\\u4f5c"; const v = `\\u{533a}…`;'),
      b: asset("assets/index.css", '.x::after { content: "登录"; }'),
      c: asset("index.html", "<title>Orlendo — 设置</title>"),
      // Binary assets are not text.
      d: asset("fonts/galada.woff2", new Uint8Array([0xe8, 0xae, 0xbe])),
    } as Rollup.OutputBundle;
    expect([...bundleCharacters(bundle)].sort()).toEqual([..."设置工作区…登录—"].sort());
  });

  // The desktop's face cut to one page's text, as the build does it: real
  // WOFF2 files, a fraction of the system's collections.
  it("are cut from the desktop's face in both weights", () => {
    const dir = mkdtempSync(join(tmpdir(), "cjk-test-"));
    try {
      writeFileSync(join(dir, "text.txt"), "设置工作区登录，。");
      execFileSync(SCRIPT, [join(dir, "text.txt"), dir]);
      for (const weight of ["regular", "bold"]) {
        const face = readFileSync(join(dir, `cjk-${weight}.woff2`));
        expect(face.subarray(0, 4).toString("latin1")).toBe("wOF2");
        expect(face.length).toBeLessThan(200_000);
      }
    } finally {
      rmSync(dir, { recursive: true, force: true });
    }
  });
});
