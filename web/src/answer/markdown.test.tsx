import { fireEvent, render } from "@testing-library/react";
import { createElement } from "react";
import { renderToStaticMarkup } from "react-dom/server";
import Markdown, { type Options } from "react-markdown";
import { afterEach, describe, expect, it, vi } from "vitest";
import { installShell } from "../test/mockShell";
import { BlockSplitter } from "./blocks";
import { stripSingleFence } from "./fence";
import { BlockRender, markdownSettings } from "./MarkdownAnswer";

// How often each Markdown source has been rendered.
const renders = vi.hoisted(() => new Map<string, number>());
vi.mock("react-markdown", async (importOriginal) => {
  const real = await importOriginal<typeof import("react-markdown")>();
  const Counted = (props: Options) => {
    const source = String(props.children);
    renders.set(source, (renders.get(source) ?? 0) + 1);
    return createElement(real.default, props);
  };
  return { ...real, default: Counted };
});

afterEach(() => {
  delete window.__ORLENDO__;
});

const whole = (text: string) => renderToStaticMarkup(<Markdown {...markdownSettings}>{text}</Markdown>);
const blockwise = (text: string, splitter = new BlockSplitter()) =>
  renderToStaticMarkup(<BlockRender text={text} splitter={splitter} />);
// A live render against a fresh render of the whole text, attribute order and
// split text nodes aside.
function expectSameDom(live: HTMLElement, text: string) {
  const fresh = render(<Markdown {...markdownSettings}>{text}</Markdown>);
  const [a, b] = [live, fresh.container].map((el) => {
    const copy = el.cloneNode(true);
    copy.normalize();
    return copy;
  });
  expect(a.isEqualNode(b), `${JSON.stringify(text)}\n${live.innerHTML}\n${fresh.container.innerHTML}`).toBe(true);
  fresh.unmount();
}

// Answers whose block-wise render must equal the whole render.
const ANSWERS: [string, string][] = [
  ["prose", "# Title\n\nA paragraph with **bold**, _em_, ~~gone~~ and `code`.\nSecond line.\n\nLast one."],
  ["setext and rules", "Heading\n=======\n\ntext\n\n---\n\nSub\n---"],
  ["fenced code with blank lines", "Intro\n\n```python\ndef f():\n\n    return 1\n```\n\nAfter"],
  ["unclosed fence", "Intro\n\n```js\nlet a = 1;\n\nlet b = 2;"],
  ["tilde fence inside backticks", "````md\n```\ninner\n```\n````\n\ntail"],
  ["loose list", "- one\n\n- two\n\n  more of two\n- three\n\n1. a\n2. b"],
  ["tight list then paragraph", "- a\n- b\n\nparagraph\n\n* c"],
  ["task list", "- [ ] todo\n- [x] done"],
  ["table", "| a | b |\n| - | :-: |\n| 1 | 2 |\nlazy row\n\nafter"],
  ["blockquote", "> quote\nlazy\n\n> second"],
  ["reference links, definition later", "See [the docs][d] and [x].\n\nMore text.\n\n[d]: https://example.com/docs \"Docs\"\n[x]: <https://e.com/a b>"],
  ["reference used after its definition", "[d]: https://example.com\n\nuse [d] here\n\n- item [d]"],
  ["definition inside a quote", "> [q]: https://q.example\n\nlink [q]"],
  ["footnotes", "Claim[^1] and another[^n].\n\nText\n\n[^1]: First note.\n[^n]: Second note."],
  ["autolinks", "visit https://example.com or www.example.org, mail a@b.co"],
  ["indented code", "para\n\n    code line\n    more\n\nend"],
  ["html block across blank lines", "<div>\n\n*md*\n\n</div>\n\nafter"],
  // Text that arrives later can join a block that already looks finished.
  ["loose ordered list", "1. a\n\n2. b\n\n10. c\n\nafter"],
  ["bullet list, then a break that turns into an item", "- a\n\n- - -x\n\n* b\n\n* * *\n\nend"],
  ["table under a paragraph", "para\n| a | b |\n| - | -x |\n\nnext\n| c |\n| - |\n| 1 |"],
  ["list interrupting a paragraph", "para\n- -\n> - -\n\ntext"],
  ["empty item after indented code", "    code\n\n*\n\n1.\n\n- a"],
  ["indented code under a quote", "> # h\n    a\n    b\n\n    c\nafter"],
  ["unclosed comment in a list", " - <!-- open\n--\n\nafter"],
  ["definition with escaped labels", "See [a\\]b] and [c\\\\].\n\n[a\\]b]: http://x/ab\n[c\\\\]: <http://x/c d> 'q'"],
  ["definition labels match folded", "[Foo  Bar] and [FOO\nbar]\n\n[foo bar]: http://x/f"],
  ["definition titles on the next line", "[a] [b] [c]\n\n[a]: http://x/a\n\"ti\ntle\"\n[b]: http://x/b\n'no' more\n[c]: http://x/c\n(paren)\n\nafter"],
  ["definition with line breaks by reference", "[t]\n\n[t]: http://x/a&#10;b \"one&#10;&#10;two &amp; \\\"three\\\"\""],
  ["indented text after a definition", "[d]: http://x\n    # not a heading\n\n[d]"],
  ["footnotes across blocks", "One[^a] and two[^b].\n\n- again[^a]\n- new[^c]\n\n| x |\n| - |\n| [^b] |\n\n[^a]: Note a with [link][d].\n[^b]: Note b[^c].\n\n[^c]: Note c.\n\n[d]: https://example.com/d"],
  ["footnote defined before its call", "[^n]: early note\n\nLater[^n] call, unknown[^zz], [^N] again."],
  ["footnote definition inside a quote", "> [^q]: quoted note\n\ncall[^q]"],
  ["code with a caret class", "Strip them:\n\n```python\nre.sub(r\"[^a-z]\", \"\", s)\n```\n\nand `x[^1]` inline."],
  ["code with a caret class beside a footnote", "```python\nre.sub(r\"[^a-z]\", \"\", s)\n```\n\nReal[^1], `[^1]`.\n\n[^1]: The note.\n\n    [^1] in code"],
  ["labels with a code span", "[`x`] and [a `[y]` b][] and [`x`][]\n\n[`x`]: /u\n[a `[y]` b]: /v"],
  ["labels with inline HTML", "[<b>] and [x <i>y</i>]\n\n[<b>]: /u\n[x <i>y</i>]: /v"],
  // Hostile answers: raw HTML shows as text, images go, unsafe schemes become empty.
  ["raw img onerror", 'before <img src=x onerror="window.__pwned=1"> after\n\n<img src=x onerror=alert(1)>'],
  ["script", "<script>window.__pwned = 1</script>\n\ntext"],
  ["svg with script and onload", '<svg onload="window.__pwned=1"><script>window.__pwned=2</script></svg>'],
  ["iframe", '<iframe src="https://evil.example"></iframe>'],
  ["javascript links", "[a](javascript:alert(1)) [b](JaVaScRiPt:alert(1)) [c](&#106;avascript:alert(1)) [d](<java\tscript:alert(1)>)"],
  ["other schemes", "[v](vbscript:msgbox) [d](data:text/html,<b>x</b>) [f](file:///etc/passwd) [m](mailto:a@b.c)"],
  ["unsafe reference definitions", "[a] [b] [c]\n\n[a]: javascript:alert(1)\n[b]: data:text/html;base64,PHNjcmlwdD4=\n[c]: FILE:///etc/passwd"],
  ["images", "![remote](http://127.0.0.1:9/x.png) ![data](data:image/png;base64,AAAA) ![ref][i]\n\n[i]: http://127.0.0.1:9/y.png"],
  ["relative link", "[rel](docs/page.html) [frag](#top)"],
];

const MARKDOWN_TAGS = ["p", "a", "em", "strong", "code", "pre", "ul", "ol", "li", "br", "h1", "h2", "del"];

describe("block-wise Markdown", () => {
  it.each(ANSWERS)("%s renders as the whole answer does", (_name, text) => {
    expect(blockwise(text)).toBe(whole(text));
  });

  // One live render follows the answer a character at a time, so blocks kept
  // from earlier frames are checked too.
  it.each(ANSWERS)("%s matches at every prefix while it streams", (_name, text) => {
    const splitter = new BlockSplitter();
    const { container, rerender } = render(<BlockRender text="" splitter={splitter} />);
    for (let end = 1; end <= text.length; end++) {
      const prefix = text.slice(0, end);
      rerender(<BlockRender text={prefix} splitter={splitter} />);
      expectSameDom(container, prefix);
    }
  });

  // Answers strung together from the pieces where block boundaries go wrong.
  const PIECES = [
    ..."1.|2|.|)| |\n|\n\n|-|*|+|a|[|]|^|=|`|\\|'|(|\"|#|>|    |  |```|~~~|---|- - -|___|<div>|<!--|-->".split("|"),
    ...["| a |", "| - |", "[^1]", "[^a]", "[^1]: ", "[^a]: ", "[d]", "[d][]", "[x][d]", "[d]: ", "http://x", ' "t"'],
  ];
  it.each([1, 2, 3, 4, 5, 6, 7, 8])("generated answers (seed %i) match at every prefix", (seed) => {
    let state = seed;
    const next = (n: number) => {
      state = (state * 1103515245 + 12345) % 2147483648;
      return Math.floor((state / 2147483648) * n);
    };
    for (let k = 0; k < 12; k++) {
      let text = "";
      for (let n = 4 + next(16); n > 0; n--) text += PIECES[next(PIECES.length)];
      const splitter = new BlockSplitter();
      for (let end = 1; end <= text.length; end++) {
        const prefix = text.slice(0, end);
        expect(blockwise(prefix, splitter), JSON.stringify(prefix)).toBe(whole(prefix));
      }
    }
  });

  it("keeps finished blocks and parses only the open ones again", () => {
    const splitter = new BlockSplitter();
    const first = splitter.update("para one\n\npara two\n\nlast\n\nstill ");
    const second = splitter.update("para one\n\npara two\n\nlast\n\nstill open");
    expect(second.slice(0, 3)).toEqual(first.slice(0, 3));
    expect(second.map((p) => p.source)).toEqual(["para one", "para two", "last", "still open"]);
  });

  it("renders a block again only when a definition it names changes", () => {
    const body = "See [d] here.\n\n```js\nconst a = x[0];\n```\n\nA [plain] paragraph with `[d]`.\n\n";
    const definitions = "[d]: https://example.com/d\n[plain2]: https://example.com/p\n";
    const splitter = new BlockSplitter();
    const { container, rerender } = render(<BlockRender text={body} splitter={splitter} />);
    renders.clear();
    for (let end = 1; end <= definitions.length; end++) {
      rerender(<BlockRender text={body + definitions.slice(0, end)} splitter={splitter} />);
    }
    expect(renders.get("```js\nconst a = x[0];\n```")).toBeUndefined();
    expect(renders.get("A [plain] paragraph with `[d]`.")).toBeUndefined();
    expect([...renders.keys()].filter((s) => s.endsWith("See [d] here.")).length).toBeGreaterThan(1);
    expect(container.querySelector("a")?.getAttribute("href")).toBe("https://example.com/d");
  });

  it("renders code with a caret class once while a footnoted answer streams", () => {
    const code = "```python\nre.sub(r\"[^a-z]\", \"\", s)\n```";
    const text = "Intro[^1].\n\n" + code + "\n\nMore text.\n\n[^1]: The note.";
    const splitter = new BlockSplitter();
    const { container, rerender } = render(<BlockRender text="" splitter={splitter} />);
    renders.clear();
    for (let end = 1; end <= text.length; end++) rerender(<BlockRender text={text.slice(0, end)} splitter={splitter} />);
    expect(renders.get(code)).toBe(1);
    expect(container.querySelectorAll("[data-footnote-ref]")).toHaveLength(1);
    expect(container.querySelector("section.footnotes li")?.textContent).toContain("The note.");
  });

  it("re-renders a block when a later definition arrives", () => {
    const splitter = new BlockSplitter();
    expect(blockwise("see [d]\n\nnext\n\n", splitter)).not.toContain("<a");
    expect(blockwise("see [d]\n\nnext\n\n[d]: https://example.com", splitter)).toContain('<a href="https://example.com">d</a>');
  });

  it.each(ANSWERS.slice(-9))("%s leaves only Markdown's own elements", (_name, text) => {
    const box = document.createElement("div");
    box.innerHTML = blockwise(text);
    for (const el of box.querySelectorAll("*")) {
      expect(MARKDOWN_TAGS).toContain(el.tagName.toLowerCase());
      for (const attr of el.getAttributeNames()) expect(attr).not.toMatch(/^on/i);
      const href = el.getAttribute("href");
      if (href !== null) expect(href === "" || /^(https?:|mailto:|#|docs\/)/i.test(href)).toBe(true);
    }
  });

  it("prevents every link click and opens only http(s) targets", () => {
    const shell = installShell({ "opener:open_url": null });
    const { container } = render(
      <BlockRender
        text={"[web](https://example.com) [mail](mailto:a@b.c) [js](javascript:alert(1)) [rel](page.html)"}
        splitter={new BlockSplitter()}
      />,
    );
    const links = [...container.querySelectorAll("a")];
    expect(links).toHaveLength(4);
    for (const link of links) expect(fireEvent.click(link)).toBe(false);
    expect(shell.called("opener:open_url").map((c) => c.args.url)).toEqual(["https://example.com"]);
  });
});

describe("stripSingleFence", () => {
  it.each([
    ["```python\nprint(1)\n```", "print(1)"],
    ["  ~~~\na\n\nb\n~~~  \n", "a\n\nb"],
    ["````\n```\ninner\n```\n````", "```\ninner\n```"],
    ["```js\na\n```\n\n```js\nb\n```", "```js\na\n```\n\n```js\nb\n```"],
    ["```\na\n```  \nb\n```", "```\na\n```  \nb\n```"],
    ["text\n```\na\n```", "text\n```\na\n```"],
    ["```\nunclosed", "```\nunclosed"],
  ])("%j copies %j", (answer, copied) => {
    expect(stripSingleFence(answer)).toBe(copied);
  });
});
