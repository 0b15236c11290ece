import type { Root as HtmlRoot } from "hast";
import type { Nodes, Root, RootContent } from "mdast";
import { Fragment, memo, type MouseEvent, type ReactNode, useEffect, useRef, useState } from "react";
import Markdown, { defaultUrlTransform, type Options } from "react-markdown";
import remarkGfm from "remark-gfm";
import { openExternal } from "../bridge";
import { BlockSplitter, type Piece } from "./blocks";

// A link never navigates the page; an http(s) target goes to the system's browser.
function AnswerLink({
  href,
  children,
  node: _node,
  ...rest
}: { href?: string; children?: ReactNode; node?: unknown; title?: string }) {
  const onClick = (e: MouseEvent) => {
    e.preventDefault();
    if (href) openExternal(href);
  };
  // While an answer streams, a line under a definition can be its title for a
  // moment. A link that loses its title is made anew: Preact would keep an
  // empty title attribute where React removes it.
  return (
    <a key={rest.title === undefined ? "plain" : "titled"} {...rest} href={href} onClick={onClick}>
      {children}
    </a>
  );
}

// Raw HTML shows as text, images are dropped, unsafe link schemes become empty.
export const markdownSettings: Readonly<Options> = {
  remarkPlugins: [remarkGfm],
  skipHtml: false,
  disallowedElements: ["img"],
  unwrapDisallowed: false,
  urlTransform: defaultUrlTransform,
  components: { a: AnswerLink },
};

// Definitions wherever they stand, in the order the whole answer meets them.
function definitionsIn(node: Nodes, out: RootContent[]) {
  if (node.type === "definition" || node.type === "footnoteDefinition") out.push(node);
  else if ("children" in node) for (const child of node.children) definitionsIn(child as Nodes, out);
}

// A piece that calls footnotes first calls those of the pieces before it, so
// its numbers and back references continue theirs; those calls and the
// footnote section are dropped again. The footnote section is rendered from
// the definitions alone after every call of the answer.
function footnotePlugins(notesBefore: string, footer: boolean): Pick<Options, "remarkPlugins" | "rehypePlugins"> {
  const before = notesBefore ? notesBefore.split(" ") : [];
  const callBefore = () => (tree: Root) => {
    if (footer) {
      const definitions: RootContent[] = [];
      definitionsIn(tree, definitions);
      tree.children = definitions;
    }
    if (!before.length) return;
    const calls = before.map((id) => ({ type: "footnoteReference" as const, identifier: id, label: id }));
    tree.children.unshift({ type: "paragraph", children: calls });
  };
  const keep = () => (tree: HtmlRoot) => {
    const shown = tree.children.slice(before.length ? 2 : 0);
    const last = shown.at(-1);
    const section =
      last?.type === "element" && last.tagName === "section" && last.properties.dataFootnotes ? last : null;
    if (footer) tree.children = section ? [section] : [];
    else tree.children = section ? shown.slice(0, -2) : shown;
  };
  return { remarkPlugins: [remarkGfm, callBefore], rehypePlugins: [keep] };
}

const MarkdownBlock = memo(function MarkdownBlock({ source, notesBefore, footer }: Piece) {
  const plugins = notesBefore === null ? null : footnotePlugins(notesBefore, footer);
  return (
    <Markdown {...markdownSettings} {...plugins}>
      {source}
    </Markdown>
  );
});

// The pieces of an answer; finished ones keep their elements between updates,
// and nothing is done again until the shown text changes.
export const BlockRender = memo(function BlockRender({ text, splitter }: { text: string; splitter: BlockSplitter }) {
  return (
    <>
      {splitter.update(text).map((piece, i) => (
        <Fragment key={i}>
          {i > 0 && "\n"}
          <MarkdownBlock {...piece} />
        </Fragment>
      ))}
    </>
  );
});

const nextFrame = (fn: () => void): (() => void) => {
  if (typeof requestAnimationFrame === "function") {
    const id = requestAnimationFrame(fn);
    return () => cancelAnimationFrame(id);
  }
  const id = setTimeout(fn, 16);
  return () => clearTimeout(id);
};

// Renders at most once per frame however fast the text grows.
export default function MarkdownAnswer({ text }: { text: string }) {
  const [shown, setShown] = useState(text);
  const latest = useRef(text);
  const pending = useRef<(() => void) | null>(null);
  const splitter = useRef<BlockSplitter | null>(null);
  splitter.current ??= new BlockSplitter();
  latest.current = text;
  useEffect(() => {
    if (text === shown || pending.current) return;
    pending.current = nextFrame(() => {
      pending.current = null;
      setShown(latest.current);
    });
  }, [text, shown]);
  useEffect(() => () => pending.current?.(), []);
  return (
    <div className="answer-md">
      <BlockRender text={shown} splitter={splitter.current} />
    </div>
  );
}
