import { Fragment, memo, type MouseEvent, type ReactNode, useEffect, useRef, useState } from "react";
import Markdown, { defaultUrlTransform, type Options } from "react-markdown";
import remarkGfm from "remark-gfm";
import { openExternal } from "../bridge";
import { BlockSplitter } from "./blocks";

// A link never navigates the page; an http(s) target goes to the system's browser.
function AnswerLink({ href, children, node: _node, ...rest }: { href?: string; children?: ReactNode; node?: unknown }) {
  const onClick = (e: MouseEvent) => {
    e.preventDefault();
    if (href) openExternal(href);
  };
  return (
    <a {...rest} href={href} onClick={onClick}>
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

const MarkdownBlock = memo(function MarkdownBlock({ source }: { source: string }) {
  return <Markdown {...markdownSettings}>{source}</Markdown>;
});

// The blocks of an answer; finished blocks keep their elements between updates.
export function BlockRender({ text, splitter }: { text: string; splitter: BlockSplitter }) {
  const doc = splitter.update(text);
  const shown = doc.blocks.filter((b) => !b.silent);
  return (
    <>
      {shown.map((b, i) => (
        <Fragment key={i}>
          {i > 0 && "\n"}
          <MarkdownBlock source={b.usesDefinitions ? doc.definitions + b.source : b.source} />
        </Fragment>
      ))}
    </>
  );
}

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
