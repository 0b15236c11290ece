// The pages draw their Chinese text from a cut of the desktop's CJK face
// holding only the characters the bundle has (fonts/cjk-regular.woff2 and
// fonts/cjk-bold.woff2, some 200 kB each). The system's faces are two 20 MB
// collections whose glyphs lie scattered over the file, and each character
// drawn from them maps the pages around it into the web process. Text that
// the pages do not hold (an answer, a transcript) still comes from the
// system's face, the next one in each stack.
import { execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import type { Plugin, Rollup } from "vite";

export const FACE_FILES = ["fonts/cjk-regular.woff2", "fonts/cjk-bold.woff2"];

// Every character beyond ASCII in the bundle's scripts, style sheets and
// document, escaped ones included, each once.
export function bundleCharacters(bundle: Rollup.OutputBundle): string {
  const seen = new Set<string>();
  const add = (text: string) => {
    const unescaped = text
      .replace(/\\u\{([0-9a-fA-F]{1,6})\}/g, (_, hex: string) => String.fromCodePoint(parseInt(hex, 16)))
      .replace(/\\u([0-9a-fA-F]{4})/g, (_, hex: string) => String.fromCharCode(parseInt(hex, 16)));
    for (const c of unescaped) if (c.codePointAt(0)! > 0x7e) seen.add(c);
  };
  for (const file of Object.values(bundle)) {
    if (file.type === "chunk") add(file.code);
    else if (typeof file.source === "string") add(file.source);
  }
  return [...seen].sort().join("");
}

// `script` is scripts/subset-cjk. Where it cannot cut the face (its tools or
// the face are missing), the build goes on without the two files and says so.
export function cjkFaces(script: string): Plugin {
  return {
    name: "orlendo-cjk-faces",
    // After the document is emitted, so its text is counted too.
    enforce: "post",
    generateBundle(_options, bundle) {
      const dir = mkdtempSync(join(tmpdir(), "orlendo-cjk-"));
      try {
        const text = join(dir, "text.txt");
        writeFileSync(text, bundleCharacters(bundle));
        execFileSync(script, [text, dir], { stdio: ["ignore", "ignore", "pipe"] });
        for (const fileName of FACE_FILES) {
          this.emitFile({ type: "asset", fileName, source: readFileSync(join(dir, fileName.replace("fonts/", ""))) });
        }
      } catch (error) {
        const detail = (error as { stderr?: Buffer }).stderr?.toString().trim() || String(error);
        this.warn(`the pages' CJK faces were not cut, the pages draw from the system's face: ${detail}`);
      } finally {
        rmSync(dir, { recursive: true, force: true });
      }
    },
  };
}
