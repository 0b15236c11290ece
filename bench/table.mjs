// The closing table of `make bench`: every measure against its baseline in
// the same run, as ours / baseline (time or memory), so lower is better in
// every row, with its goal.
//
//   node bench/table.mjs BENCH_JSON STARTUP_TXT [COMPOSITE_TXT]
//
// BENCH_JSON is nelvo_bench's --benchmark_out (JSON); STARTUP_TXT and
// COMPOSITE_TXT are what bench/startup/run writes with --out ("metric ours
// baseline" a line), without and with a compositing manager.
import { readFileSync } from "node:fs";

const [benchFile, ...startupFiles] = process.argv.slice(2);

const readOr = (file, parse, fallback) => {
  try {
    return parse(readFileSync(file, "utf8"));
  } catch {
    return fallback;
  }
};
const benchmarks = readOr(benchFile, (t) => JSON.parse(t).benchmarks ?? [], []);
const readStartup = (file) =>
  readOr(
    file,
    (t) =>
      Object.fromEntries(
        t
          .split("\n")
          .map((l) => l.trim().split(/\s+/))
          .filter((f) => f.length === 3)
          .map(([k, a, b]) => [k, [Number(a), Number(b)]]),
      ),
    {},
  );

// The benchmark whose name starts with `prefix`; its counters are members.
const bench = (prefix) => benchmarks.find((b) => b.name === prefix || b.name.startsWith(prefix + "/"));
const fromBench = (prefix, ours, base) => () => {
  const b = bench(prefix);
  return b && typeof b[ours] === "number" && typeof b[base] === "number" ? [b[ours], b[base]] : null;
};
const fromStartup = (startup, key) => () => {
  const v = startup[key];
  return v && v[0] >= 0 && v[1] > 0 ? v : null;
};

// Each desktop's start-up rows. The first paint is the program's first
// painted window (its page, once windows map only when their page has
// mounted) against the bare window's first content.
const startupRows = (file, desktop) => {
  const s = readStartup(file);
  return [
    [`start to first content, against a bare WebKitGTK window with our engine settings${desktop}`, "ms", 1.3,
      fromStartup(s, "content_ms")],
    ["first paint (our first painted window), against the bare window's first content, same run", "ms", 1.3,
      fromStartup(s, "first_paint_ms")],
    ["idle PSS of all processes, same run", "kB", 1.2, fromStartup(s, "pss_kb")],
    ["signed-in start to the mounted bar page, same bare window", "ms", 1.35, fromStartup(s, "signed_in_ms")],
    ["signed-in idle PSS after the bar showed, against the bare window opened as the bar", "kB", 1.35,
      fromStartup(s, "pss_signed_in_kb")],
    [`start to first content, against the bare window with the engine's defaults${desktop}`, "ms", null,
      fromStartup(s, "content_ms_default")],
    ["first paint, same", "ms", null, fromStartup(s, "first_paint_ms_default")],
    ["idle PSS of all processes, same", "kB", null, fromStartup(s, "pss_kb_default")],
    ["signed-in start to the mounted bar page, same", "ms", null, fromStartup(s, "signed_in_ms_default")],
  ];
};
const desktops = ["", " (compositing desktop)"];

// A goal of null marks an informative row: shown, never met or missed.
const rows = [
  ...startupFiles.flatMap((file, i) => startupRows(file, desktops[i] ?? ` (${file})`)),
  ["listening answer sink, 2,000 pieces, against serialising once", "ms", 1.5,
    fromBench("BM_AnswerSinkVsSerialisingOnce/2000", "sink_ms", "floor_ms")],
  ["listening answer sink, 4,000 pieces, against serialising once", "ms", 1.5,
    fromBench("BM_AnswerSinkVsSerialisingOnce/4000", "sink_ms", "floor_ms")],
  ...["plain", "code_caret", "footnote"].map((name) => [
    `answer view longest frame (${name}), median of runs, against a plain text node`, "ms", 1.5,
    fromBench("BM_AnswerStreamLongestFrame", `${name}_median_longest_frame_ms`, `${name}_plain_median_longest_frame_ms`)]),
  ["first stream text to \"ask:chunk\", against the bare provider", "us", 1.2,
    fromBench("BM_AskFirstChunkLatency", "ours_us", "bare_provider_us")],
  ["48 kHz stereo to 16 kHz mono, against libsamplerate SRC_LINEAR", "s", 1.0,
    fromBench("BM_AudioTo16kMonoVsLibsamplerate", "ours_s", "src_linear_s")],
  ["2560x1440 scaled to 1600 and encoded, against a bare 1080p tjCompress2", "ms", 3.0,
    fromBench("BM_CaptureEncodeAgainstBareTurbojpeg", "scaled_1600_ms", "bare_ms")],
  ["MCP tool call round trip, against a parsing stub over bare pipes", "us", 1.2,
    fromBench("BM_McpCallRoundTrip", "ours_us", "bare_pipes_us")],
  ["account service answer hop: time added to the first text, median, against 5 ms", "ms", 1.0,
    fromBench("BM_AssistAnswerHop", "added_median_ms", "goal_ms")],
  ["same, 95th percentile, against 5 ms", "ms", null, fromBench("BM_AssistAnswerHop", "added_p95_ms", "goal_ms")],
  ["upstream first byte to first text through the service, median, against the direct path", "ms", null,
    fromBench("BM_AssistAnswerHop", "service_median_ms", "direct_median_ms")],
  ["answer chunks through the service, time per chunk, against the direct path", "us", null,
    fromBench("BM_AssistChunkThroughput", "service_us_per_chunk", "direct_us_per_chunk")],
  // Throughput as time per operation: 0.9x the baseline's rate is 1/0.9 its time.
  ["account registrations at 64 clients, time each, against libsodium crypto_pwhash_str on two threads", "ms", 1.11,
    fromBench("BM_AccountPasswordsUnderLoad", "register_ms", "sodium_hash_ms")],
  ["account sign-ins at 64 clients, time each, against crypto_pwhash_str_verify on two threads", "ms", 1.11,
    fromBench("BM_AccountPasswordsUnderLoad", "sign_in_ms", "sodium_verify_ms")],
  ["503 answers to registrations and sign-ins at 1, 4, 16 and 64 clients, against none", "n", 0,
    fromBench("BM_AccountPasswordsUnderLoad", "refused_503", "one")],
  ["GET /v1/me at 64 clients, time per request, against a fixed body with no token or database", "us", 2.0,
    fromBench("BM_AccountMeAgainstAFixedBody", "me_us", "fixed_us")],
  ["GET /v1/me at 256 clients, 99th percentile, against 10 ms", "ms", 1.0,
    fromBench("BM_AccountMeP99At256Clients", "p99_ms", "goal_ms")],
  ["PocketSphinx connection CPU, against pocketsphinx_continuous -infile, same audio and settings", "s", 1.1,
    fromBench("BM_PocketSphinxVsContinuous", "ours_s", "continuous_s")],
  ["PocketSphinx real-time factor, two sources at once, against real time", "s/s", 1.0,
    fromBench("BM_PocketSphinxTwoSourcesRealTimeFactor", "rtf_two_sources", "real_time")],
  ["end of speech to its definite utterance, median, against the voice detector's wait", "ms", null,
    fromBench("BM_PocketSphinxEndOfSpeechToDefinite", "median_ms", "vad_wait_ms")],
  ["PocketSphinx decoder resident, against its model files", "MB", null,
    fromBench("BM_PocketSphinxDecoderResident", "decoder_rss_MB", "model_files_MB")],
  ["a two-minute recording through the flash route with PocketSphinx, against the client's 90 s", "s", 1.0,
    fromBench("BM_PocketSphinxFlashTwoMinutes", "flash_s", "bound_s")],
  ["ask soak RSS growth, 1,000 asks in 1,000 sessions, against 5 MB", "MB", 1.0,
    () => {
      const b = bench("BM_AskSoak");
      return b && typeof b.rss_growth_MB === "number" ? [b.rss_growth_MB, b.rss_goal_MB ?? 5] : null;
    }],
];

const fmt = (x) => (Math.abs(x) >= 100 ? x.toFixed(0) : Math.abs(x) >= 1 ? x.toFixed(2) : x.toPrecision(3));
const out = [["measure", "unit", "ours", "baseline", "ratio", "goal", ""]];
let missed = 0;
for (const [measure, unit, goal, get] of rows) {
  const v = get();
  const goalText = goal === null ? "-" : `<= ${goal}`;
  if (!v) {
    out.push([measure, unit, "-", "-", "-", goalText, "not measured"]);
    continue;
  }
  const ratio = v[0] / v[1];
  if (goal === null) {
    out.push([measure, unit, fmt(v[0]), fmt(v[1]), ratio.toFixed(2), goalText, "informative"]);
    continue;
  }
  const met = ratio <= goal;
  if (!met) missed++;
  out.push([measure, unit, fmt(v[0]), fmt(v[1]), ratio.toFixed(2), goalText, met ? "met" : "missed"]);
}
const widths = out[0].map((_, i) => Math.max(...out.map((r) => r[i].length)));
console.log("\nbench: ours / baseline, lower is better in every row");
for (const r of out) console.log(r.map((c, i) => (i >= 2 && i <= 4 ? c.padStart(widths[i]) : c.padEnd(widths[i]))).join("  ").trimEnd());
console.log(missed ? `${missed} goal(s) missed` : "every measured goal met");
