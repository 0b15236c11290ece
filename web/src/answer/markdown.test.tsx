import { fireEvent, render } from "@testing-library/react";
import { renderToStaticMarkup } from "react-dom/server";
import Markdown from "react-markdown";
import { afterEach, describe, expect, it } from "vitest";
import { installShell } from "../test/mockShell";
import { BlockSplitter } from "./blocks";
import { stripSingleFence } from "./fence";
import { BlockRender, markdownSettings } from "./MarkdownAnswer";

afterEach(() => {
  delete window.__ORLENDO__;
});

const whole = (text: string) => renderToStaticMarkup(<Markdown {...markdownSettings}>{text}</Markdown>);
const blockwise = (text: string, splitter = new BlockSplitter()) =>
  renderToStaticMarkup(<BlockRender text={text} splitter={splitter} />);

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

  it.each(ANSWERS)("%s matches at every prefix while it streams", (_name, text) => {
    const splitter = new BlockSplitter();
    for (let end = 1; end <= text.length; end += 3) {
      const prefix = text.slice(0, end);
      expect(blockwise(prefix, splitter)).toBe(whole(prefix));
    }
    expect(blockwise(text, splitter)).toBe(whole(text));
  });

  it("keeps finished blocks and parses only the open one again", () => {
    const splitter = new BlockSplitter();
    const first = splitter.update("para one\n\npara two\n\nstill ");
    const second = splitter.update("para one\n\npara two\n\nstill open");
    expect(first.blocks.slice(0, 2)).toEqual(second.blocks.slice(0, 2));
    expect(second.blocks.at(-1)?.source).toBe("still open");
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
