// Compares the window pictures of two builds' real-window tests pixel for
// pixel (e.g. build/dev/e2e-screens against build/dev-preact/e2e-screens):
// for each picture that differs, how many pixels and their bounding box; with
// DIFF_DIR, a copy of it there with the differing pixels in red.
//
//   node tools/compare_pictures.mjs DIR_A DIR_B [DIFF_DIR]
//
// PNG decoding comes from the pages' packages (web/node_modules).
import { readFileSync, readdirSync, writeFileSync, mkdirSync } from "node:fs";
import { createRequire } from "node:module";
const require = createRequire(new URL("../web/package.json", import.meta.url));
const { PNG } = require("pngjs");
const [a, b, diffDir] = process.argv.slice(2);
const names = readdirSync(a).filter((n) => n.endsWith(".png")).sort();
const onlyB = readdirSync(b).filter((n) => n.endsWith(".png") && !names.includes(n));
let same = 0;
for (const n of names) {
  let pb;
  try { pb = PNG.sync.read(readFileSync(`${b}/${n}`)); } catch { console.log(`${n}: missing in B`); continue; }
  const pa = PNG.sync.read(readFileSync(`${a}/${n}`));
  if (pa.width !== pb.width || pa.height !== pb.height) { console.log(`${n}: size ${pa.width}x${pa.height} vs ${pb.width}x${pb.height}`); continue; }
  let diff = 0, x0 = 1e9, y0 = 1e9, x1 = -1, y1 = -1;
  const out = diffDir ? new PNG({ width: pa.width, height: pa.height }) : null;
  for (let y = 0; y < pa.height; y++) for (let x = 0; x < pa.width; x++) {
    const i = (y * pa.width + x) * 4;
    const d = pa.data[i] !== pb.data[i] || pa.data[i+1] !== pb.data[i+1] || pa.data[i+2] !== pb.data[i+2] || pa.data[i+3] !== pb.data[i+3];
    if (out) { const g = (pa.data[i] + pa.data[i+1] + pa.data[i+2]) / 12; out.data[i] = d ? 255 : g; out.data[i+1] = d ? 0 : g; out.data[i+2] = d ? 0 : g; out.data[i+3] = 255; }
    if (!d) continue;
    diff++; x0 = Math.min(x0, x); y0 = Math.min(y0, y); x1 = Math.max(x1, x); y1 = Math.max(y1, y);
  }
  if (!diff) { same++; continue; }
  console.log(`${n}: ${diff} pixels differ in ${x1 - x0 + 1}x${y1 - y0 + 1}+${x0}+${y0} of ${pa.width}x${pa.height}`);
  if (out) { mkdirSync(diffDir, { recursive: true }); writeFileSync(`${diffDir}/${n}`, PNG.sync.write(out)); }
}
for (const n of onlyB) console.log(`${n}: missing in A`);
console.log(`${same} of ${names.length} pictures match pixel for pixel`);
