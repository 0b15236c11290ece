// Transcript turns, their grouping into speaker blocks, and the two text exports.
import { format } from "date-fns";
import { arr, bool, field, isObj, num, str, strList } from "../lib/read";

export type Speaker = "me" | "them";

export type TranscriptTurn = {
  speaker: Speaker;
  speaker_idx: number | null;
  audio_start_ms: number | null;
  text: string;
  ts: number;
  session_id: number | null;
  final: boolean;
  interim: boolean;
};

export type ListenSummary = {
  session_id: number | null;
  tldr: string;
  bullets: string[];
  follow_ups: string[];
  topic: string | null;
};

export type TranscriptBlock = {
  key: string;
  name: string;
  canRename: boolean;
  color: string;
  ts: number;
  audioStartMs: number | null;
  finals: TranscriptTurn[];
  interim: TranscriptTurn | null;
};

export type Renames = Record<string, string>;

const nowSeconds = () => Math.floor(Date.now() / 1000);
const intOrNull = (v: unknown) => num(v) ?? null;

// A turn from an event or a stored row. A turn without a time takes the time it
// arrived at, so it still lands somewhere sensible in the transcript.
export function readTurn(v: unknown, stored = false): TranscriptTurn {
  const final = stored || bool(field(v, "final"), true);
  return {
    speaker: field(v, "speaker") === "me" ? "me" : "them",
    speaker_idx: intOrNull(field(v, "speaker_idx")),
    audio_start_ms: intOrNull(field(v, "audio_start_ms")),
    text: str(field(v, stored ? "content" : "text")),
    ts: num(field(v, "ts")) ?? nowSeconds(),
    session_id: intOrNull(field(v, "session_id")),
    final,
    interim: !final,
  };
}

export function readSummary(v: unknown): ListenSummary | null {
  if (!isObj(v)) return null;
  const topic = field(v, "topic");
  return {
    session_id: intOrNull(v.session_id),
    tldr: str(v.tldr),
    bullets: strList(v.bullets),
    follow_ups: strList(v.follow_ups),
    topic: typeof topic === "string" ? topic : null,
  };
}

export const readRows = (rows: unknown): TranscriptTurn[] => arr(rows).map((r) => readTurn(r, true));

const isUser = (t: Pick<TranscriptTurn, "speaker" | "speaker_idx">) =>
  t.speaker === "me" && (t.speaker_idx === null || t.speaker_idx <= 0);
const isNumbered = (t: Pick<TranscriptTurn, "speaker" | "speaker_idx">) => t.speaker_idx !== null && !isUser(t);

export function speakerKey(t: Pick<TranscriptTurn, "speaker" | "speaker_idx">): string {
  const idx = t.speaker_idx ?? (t.speaker === "me" ? 0 : "");
  return t.speaker + ":" + idx;
}

// Written out so the stylesheet build finds every class.
const SPEAKER_COLOURS = ["text-speaker-1", "text-speaker-2", "text-speaker-3", "text-speaker-4"];

export function speakerColour(t: Pick<TranscriptTurn, "speaker" | "speaker_idx">): string {
  if (isUser(t)) return "text-accent";
  if (!isNumbered(t)) return "text-fg-2";
  return SPEAKER_COLOURS[(((t.speaker_idx as number) % 4) + 4) % 4];
}

// Default names, given in order of first appearance over the whole list.
export function speakerNames(turns: TranscriptTurn[]): Map<string, string> {
  const names = new Map<string, string>();
  let numbered = 0;
  for (const t of turns) {
    const key = speakerKey(t);
    if (names.has(key)) continue;
    names.set(key, isUser(t) ? "You" : isNumbered(t) ? "Speaker " + ++numbered : "Speaker");
  }
  return names;
}

export function groupTranscript(turns: TranscriptTurn[], renames: Renames = {}): TranscriptBlock[] {
  const names = speakerNames(turns);
  const blocks: TranscriptBlock[] = [];
  for (const turn of turns) {
    const key = speakerKey(turn);
    let block = blocks.at(-1);
    const latest = block ? (block.interim?.ts ?? block.finals.at(-1)?.ts ?? block.ts) : 0;
    if (!block || key !== block.key || turn.ts - block.ts > 30 || turn.ts - latest > 15) {
      if (block) {
        if (block.finals.length === 0) blocks.pop();
        else block.interim = null;
      }
      block = {
        key,
        name: Object.hasOwn(renames, key) ? renames[key] : (names.get(key) ?? "Speaker"),
        canRename: isNumbered(turn),
        color: speakerColour(turn),
        ts: turn.ts,
        audioStartMs: turn.audio_start_ms,
        finals: [],
        interim: null,
      };
      blocks.push(block);
    }
    if (turn.interim) block.interim = turn;
    else {
      block.finals.push(turn);
      block.interim = null;
    }
  }
  return blocks;
}

export const finalText = (b: TranscriptBlock) => b.finals.map((t) => t.text).join(" ");

export function blockText(b: TranscriptBlock): string {
  const finals = finalText(b);
  if (!b.interim) return finals;
  return finals ? finals + " " + b.interim.text : b.interim.text;
}

// m:ss, minutes unpadded and unwrapped.
export function offsetTime(seconds: number): string {
  const s = Number.isFinite(seconds) ? Math.max(0, Math.floor(seconds)) : 0;
  return Math.floor(s / 60) + ":" + String(s % 60).padStart(2, "0");
}

export const clockTime = (ts: number) => format(new Date(ts * 1000), "HH:mm");

export function rowTimeLabel(b: TranscriptBlock, startedAt: number | null): string {
  if (b.audioStartMs !== null) return offsetTime(b.audioStartMs / 1000);
  if (startedAt !== null) return offsetTime(b.ts - startedAt);
  return clockTime(b.ts);
}

const exportTime = (b: TranscriptBlock, startedAt: number | null) =>
  startedAt !== null ? offsetTime(b.ts - startedAt) : clockTime(b.ts);

export function transcriptPlainText(blocks: TranscriptBlock[], startedAt: number | null, summary: ListenSummary | null): string {
  const lines = blocks.map((b) => "[" + exportTime(b, startedAt) + "] " + b.name + ": " + blockText(b));
  if (summary) {
    lines.push("---", "TLDR: " + summary.tldr, ...summary.bullets.map((x) => "- " + x));
  }
  return lines.join("\n");
}

export function transcriptMarkdown(
  blocks: TranscriptBlock[],
  o: { startedAt: number | null; speechLabel: string; summary: ListenSummary | null },
): string {
  const lines = ["# " + (o.summary?.topic?.trim() || "Listen session")];
  const meta = [o.startedAt !== null ? format(new Date(o.startedAt * 1000), "MMM d, yyyy · HH:mm") : "", o.speechLabel]
    .filter((p) => p !== "")
    .join(" · ");
  if (meta) lines.push("", "_" + meta + "_");
  const s = o.summary;
  if (s) {
    lines.push("", "## Summary", "", s.tldr);
    if (s.bullets.length) lines.push("", ...s.bullets.map((x) => "- " + x));
    if (s.follow_ups.length) lines.push("", "### Follow-ups", "", ...s.follow_ups.map((x) => "- " + x));
  }
  const spoken = blocks.filter((b) => b.finals.length > 0);
  if (spoken.length) {
    lines.push("", "## Transcript", "");
    for (const b of spoken) lines.push("- **[" + exportTime(b, o.startedAt) + "] " + b.name + ":** " + finalText(b));
  }
  lines.push("");
  return lines.join("\n");
}

export function exportFileName(topic: string | null, startedAt: number | null, extension: string, now = new Date()): string {
  const slug = (topic ?? "")
    .toLowerCase()
    .replace(/[^a-z0-9]+/g, "-")
    .replace(/^-+|-+$/g, "")
    .slice(0, 40)
    .replace(/-+$/, "");
  const when = startedAt !== null ? new Date(startedAt * 1000) : now;
  return "nelvo-" + (slug || "listen") + "-" + format(when, "yyyyMMdd-HHmm") + "." + extension;
}

// A rename as stored: trimmed, at most 40 code points.
export const cutName = (text: string) => Array.from(text.trim()).slice(0, 40).join("");

// Every interim turn of the new turn's side goes, wherever it stands; then the turn is appended.
export function addTurn(turns: TranscriptTurn[], turn: TranscriptTurn): TranscriptTurn[] {
  return [...turns.filter((t) => !(t.interim && t.speaker === turn.speaker)), turn];
}

// Stored rows first, without those that already arrived as events during the load.
export function mergeStored(rows: TranscriptTurn[], present: TranscriptTurn[]): TranscriptTurn[] {
  const seen = new Set(present.map((t) => JSON.stringify([t.speaker, t.ts, t.text])));
  return [...rows.filter((r) => !seen.has(JSON.stringify([r.speaker, r.ts, r.text]))), ...present];
}
