import { type ComponentType, lazy, Suspense } from "react";

type Renderer = ComponentType<{ text: string }>;
let loaded: Renderer | null = null;
let pending: Promise<unknown> | null = null;

// Fetches the Markdown renderer's chunk once; the bar asks for it as soon as
// a question is on its way (its first capture), before any answer shows.
export function preloadMarkdown(): Promise<unknown> {
  return (pending ??= import("./MarkdownAnswer").then(
    (m) => {
      loaded = m.default;
    },
    (e: unknown) => {
      pending = null;
      throw e;
    },
  ));
}

const Lazy = lazy(() => preloadMarkdown().then(() => ({ default: loaded! })));

// An answer's text as Markdown, as plain text until the renderer is here.
// Once it is, an answer renders it at once: a boundary that showed the plain
// text keeps it a while longer (React reveals at most every 300 ms), and the
// taller plain text would grow the bar for nothing meanwhile.
export function AnswerMarkdown({ text }: { text: string }) {
  const Loaded = loaded;
  return (
    <Suspense fallback={<div className="answer-plain">{text}</div>}>
      {Loaded ? <Loaded text={text} /> : <Lazy text={text} />}
    </Suspense>
  );
}
