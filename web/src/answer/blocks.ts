// Splits a growing Markdown answer into top-level blocks. A block can no longer
// change once later text can no longer join it, so only the last one or two
// blocks are parsed again when text arrives. Every piece renders on its own
// exactly as it would inside the whole answer: a block gets the link
// definitions its references may name, wherever they stand; a block that calls
// a footnote gets the calls before it, so its numbers continue theirs; and the
// footnote section is a piece of its own at the end.
import type { Definition, Nodes, Root, RootContent } from "mdast";
import remarkGfm from "remark-gfm";
import remarkParse from "remark-parse";
import { unified } from "unified";

const parser = unified().use(remarkParse).use(remarkGfm);

export type Piece = {
  source: string;
  // Footnote calls of the pieces before, space-separated; null when this piece calls none.
  notesBefore: string | null;
  // Shows the footnote section of its source instead of its content.
  footer: boolean;
};

type Block = {
  source: string;
  // Definitions show nothing where they stand.
  silent: boolean;
  // Labels its references may name and footnotes it may call, none inside code.
  labels: string[];
  calls: string[];
  // [identifier, the definition written back] in order.
  definitions: [string, string][];
  footnotes: string[];
  // Its footnote calls in order, counted for one rendered source.
  counted?: { source: string; calls: string[] };
};

const lineStart = (text: string, offset: number) => text.lastIndexOf("\n", offset - 1) + 1;

// As references match labels: white space collapsed, case folded.
const normalLabel = (raw: string) =>
  raw
    .replace(/[\t\n\r ]+/g, " ")
    .replace(/^ | $/g, "")
    .toLowerCase()
    .toUpperCase()
    .toLowerCase();

// A definition written back as Markdown that parses to the same definition. The
// identifier keeps the label's escapes; line breaks go as character references.
function definitionText(d: Definition): string {
  const escape = (s: string, special: RegExp) =>
    s.replace(special, (c) => (c === "\n" ? "&#10;" : c === "\r" ? "&#13;" : "\\" + c));
  const url = escape(d.url, /[\\<>&\n\r]/g);
  const title = d.title == null ? "" : ' "' + escape(d.title, /[\\"&\n\r]/g) + '"';
  return "[" + d.identifier + "]: <" + url + ">" + title;
}

function collect(node: Nodes, block: Block, literal: [number, number][]) {
  if (node.type === "code" || node.type === "inlineCode" || node.type === "html") {
    literal.push([node.position!.start.offset!, node.position!.end.offset!]);
    return;
  }
  if (node.type === "definition") block.definitions.push([node.identifier, definitionText(node)]);
  if (node.type === "footnoteDefinition") block.footnotes.push(node.identifier);
  if ("children" in node) for (const child of node.children) collect(child as Nodes, block, literal);
}

const bracketed = /\[((?:[^[\]\\]|\\[\s\S])+)\]/g;

// Every bracketed text outside code may be a reference; a label that runs over
// lines inside a quote also counts without the quote's markers.
function blockOf(tail: string, nodes: RootContent[], start: number, end: number): Block {
  const block: Block = {
    source: tail.slice(start, end),
    silent: nodes.every((n) => n.type === "definition" || n.type === "footnoteDefinition"),
    labels: [],
    calls: [],
    definitions: [],
    footnotes: [],
  };
  const literal: [number, number][] = [];
  for (const node of nodes) collect(node, block, literal);
  // Brackets and escapes inside code and HTML are text; a label may still hold
  // a code span or a tag whole, so the label is read from the source.
  let masked = "";
  let at = start;
  for (const [from, to] of literal) {
    masked += tail.slice(at, from) + tail.slice(from, to).replace(/[[\]\\]/g, " ");
    at = to;
  }
  masked += tail.slice(at, end);
  const labels = new Set<string>();
  const calls = new Set<string>();
  for (const m of masked.matchAll(bracketed)) {
    const label = block.source.slice(m.index + 1, m.index + m[0].length - 1);
    for (const raw of label.includes("\n") ? [label, label.replace(/\n[ \t>]*/g, "\n")] : [label]) {
      labels.add(normalLabel(raw));
      if (raw.startsWith("^")) calls.add(normalLabel(raw.slice(1)));
    }
  }
  block.labels = [...labels];
  block.calls = [...calls];
  return block;
}

// Nodes that render alike on their own and inside the whole answer, by where
// their lines start. A node stays with the one before it while the parser may
// still continue that one, which changes how the next line reads: after a
// paragraph or definition without a blank line between, and after indented
// code (a list there cannot start empty). Indented code lines right after a
// quote each stand alone, so they stay with the quote too.
function groupsOf(tail: string, nodes: RootContent[]): number[][] {
  const groups: number[][] = [];
  // Indented code starts at its indent, fenced code at its fence.
  const indented = (n: RootContent) => n.type === "code" && /[ \t]/.test(tail[n.position!.start.offset!]);
  let quoted = false;
  nodes.forEach((node, i) => {
    const prev = nodes[i - 1];
    const adjacent = prev && !/\n[ \t]*\n/.test(tail.slice(prev.position!.end.offset!, node.position!.start.offset!));
    quoted = prev !== undefined && indented(node) && (quoted || (prev.type === "blockquote" && adjacent));
    const joins =
      quoted ||
      (prev !== undefined &&
        (((prev.type === "paragraph" || prev.type === "definition") && adjacent) ||
          (indented(prev) && node.type !== "code")));
    if (joins) groups[groups.length - 1].push(i);
    else groups.push([i]);
  });
  return groups;
}

// Footnote calls of a parsed source in the order they render; calls inside
// footnote definitions belong to the footnote section.
function callsOf(node: Nodes, out: string[]) {
  if (node.type === "footnoteReference") out.push(node.identifier);
  else if (node.type !== "footnoteDefinition" && "children" in node)
    for (const child of node.children) callsOf(child as Nodes, out);
}

function countedCalls(block: Block, source: string): string[] {
  if (block.counted?.source !== source) {
    const calls: string[] = [];
    callsOf(parser.parse(source) as Root, calls);
    block.counted = { source, calls };
  }
  return block.counted.calls;
}

// How many groups are final: all but the last, and not the one before it while
// the last could still join it (a list item whose marker is arriving, a table
// whose delimiter row is).
function settledCount(tail: string, starts: number[]): number {
  const n = starts.length;
  if (n < 2) return 0;
  const firstBreak = tail.indexOf("\n", starts[n - 1]);
  const young = firstBreak < 0 || tail.indexOf("\n", firstBreak + 1) < 0;
  return young ? n - 2 : n - 1;
}

export class BlockSplitter {
  private text = "";
  private finished: Block[] = [];
  private openStart = 0;
  private pieces: Piece[] = [];

  update(text: string): Piece[] {
    if (text === this.text) return this.pieces;
    if (!text.startsWith(this.text)) this.reset();
    this.text = text;
    const tail = text.slice(this.openStart);
    const nodes = (parser.parse(tail) as Root).children;
    const groups = groupsOf(tail, nodes);
    const starts = groups.map((g, i) => (i === 0 ? 0 : lineStart(tail, nodes[g[0]].position!.start.offset!)));
    // A block ends where its last node ended in this parse: blank lines after it
    // render nothing, and text that could still belong to it (an unclosed
    // comment in a list) ends where the next block took over.
    const block = (i: number) => {
      const own = groups[i].map((k) => nodes[k]);
      return blockOf(tail, own, starts[i], own[own.length - 1].position!.end.offset!);
    };
    const settled = settledCount(tail, starts);
    for (let i = 0; i < settled; i++) this.finished.push(block(i));
    const open: Block[] = [];
    for (let i = settled; i < groups.length; i++) open.push(block(i));
    if (settled > 0) this.openStart += starts[settled];
    this.pieces = piecesOf([...this.finished, ...open]);
    return this.pieces;
  }

  private reset() {
    this.text = "";
    this.finished = [];
    this.openStart = 0;
    this.pieces = [];
  }
}

function piecesOf(blocks: Block[]): Piece[] {
  const definitions = new Map<string, string[]>();
  const footnotes = new Set<string>();
  for (const b of blocks) {
    for (const [id, text] of b.definitions) {
      const known = definitions.get(id);
      if (known) known.push(text);
      else definitions.set(id, [text]);
    }
    for (const id of b.footnotes) footnotes.add(id);
  }
  const withDefinitions = (labels: Iterable<string>, source: string) => {
    const used: string[] = [];
    for (const label of labels) used.push(...(definitions.get(label) ?? []));
    return used.length ? used.join("\n") + "\n\n" + source : source;
  };
  const pieces: Piece[] = [];
  const calls: string[] = [];
  const notes: Block[] = [];
  for (const b of blocks) {
    if (b.footnotes.length) notes.push(b);
    if (b.silent) continue;
    const source = withDefinitions(b.labels, b.source);
    const called = b.calls.filter((id) => footnotes.has(id));
    if (!called.length) {
      pieces.push({ source, notesBefore: null, footer: false });
      continue;
    }
    // Stand-in definitions make the calls parse; their text shows only in the section.
    const calling = source + "\n\n" + called.map((id) => "[^" + id + "]: .").join("\n");
    pieces.push({ source: calling, notesBefore: calls.join(" "), footer: false });
    calls.push(...countedCalls(b, calling));
  }
  if (calls.length) {
    const source = withDefinitions(
      new Set(notes.flatMap((b) => b.labels)),
      notes.map((b) => b.source).join("\n\n"),
    );
    pieces.push({ source, notesBefore: calls.join(" "), footer: true });
  }
  return pieces;
}
