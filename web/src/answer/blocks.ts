// Splits a growing Markdown answer into top-level blocks. A block followed by
// another one can no longer change, so only the last, still open block is
// parsed again when text arrives. Reference definitions resolve across the
// whole answer: blocks that may use one are rendered with every definition
// known so far in front of them. Footnotes number across the whole answer, so
// an answer with any footnote is rendered whole.
import type { Definition, Nodes, Root, RootContent } from "mdast";
import remarkGfm from "remark-gfm";
import remarkParse from "remark-parse";
import { unified } from "unified";

const parser = unified().use(remarkParse).use(remarkGfm);

export type Block = { source: string; silent: boolean; usesDefinitions: boolean };
export type BlockDocument = { whole: boolean; blocks: Block[]; definitions: string };

const lineStart = (text: string, offset: number) => text.lastIndexOf("\n", offset - 1) + 1;

function definitionsOf(node: Nodes, out: string[]) {
  if (node.type === "definition") {
    out.push(definitionText(node));
    return;
  }
  if ("children" in node) for (const child of node.children) definitionsOf(child as Nodes, out);
}

// A definition written back as Markdown that parses to the same definition.
function definitionText(d: Definition): string {
  const url = d.url.replace(/[\\<>&]/g, (c) => "\\" + c);
  const title = d.title == null ? "" : ' "' + d.title.replace(/[\\"&]/g, (c) => "\\" + c) + '"';
  return "[" + (d.label ?? d.identifier) + "]: <" + url + ">" + title;
}

const blockOf = (source: string, node: RootContent): Block => ({
  source,
  silent: node.type === "definition",
  usesDefinitions: source.includes("["),
});

export class BlockSplitter {
  private text = "";
  private finished: Block[] = [];
  private finishedDefinitions: string[] = [];
  private openStart = 0;

  update(text: string): BlockDocument {
    if (/\[\^/.test(text)) {
      this.reset();
      return { whole: true, blocks: [{ source: text, silent: false, usesDefinitions: false }], definitions: "" };
    }
    if (!text.startsWith(this.text)) this.reset();
    this.text = text;
    const tail = text.slice(this.openStart);
    const nodes = (parser.parse(tail) as Root).children;
    const bounds = nodes.map((n, i) => (i === 0 ? 0 : lineStart(tail, n.position!.start.offset!)));
    for (let i = 0; i + 1 < nodes.length; i++) {
      this.finished.push(blockOf(tail.slice(bounds[i], bounds[i + 1]), nodes[i]));
      definitionsOf(nodes[i], this.finishedDefinitions);
    }
    const blocks = [...this.finished];
    const openDefinitions: string[] = [];
    if (nodes.length > 0) {
      const last = nodes[nodes.length - 1];
      this.openStart += bounds[nodes.length - 1];
      blocks.push(blockOf(text.slice(this.openStart), last));
      definitionsOf(last, openDefinitions);
    }
    const all = [...this.finishedDefinitions, ...openDefinitions];
    return { whole: false, blocks, definitions: all.length ? all.join("\n") + "\n\n" : "" };
  }

  private reset() {
    this.text = "";
    this.finished = [];
    this.finishedDefinitions = [];
    this.openStart = 0;
  }
}
