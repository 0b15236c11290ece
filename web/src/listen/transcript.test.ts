import { describe, expect, it } from "vitest";
import { historyLabel, mergeAnswer, readAnswer, shownAnswer, splitAnswerSections, type AnswerHistory } from "./answers";
import { elapsedSeconds, IDLE_STATUS, listenErrorText, readStatus, speechLabel } from "./status";
import {
  addTurn,
  blockText,
  cutName,
  exportFileName,
  groupTranscript,
  mergeStored,
  offsetTime,
  readTurn,
  rowTimeLabel,
  speakerColour,
  speakerKey,
  type TranscriptTurn,
  transcriptMarkdown,
  transcriptPlainText,
} from "./transcript";

const turn = (speaker: "me" | "them", idx: number | null, ts: number, text: string, final = true, ms: number | null = null): TranscriptTurn => ({
  speaker,
  speaker_idx: idx,
  audio_start_ms: ms,
  text,
  ts,
  session_id: 1,
  final,
  interim: !final,
});

const local = (y: number, mo: number, d: number, h: number, mi: number, s = 0) => new Date(y, mo - 1, d, h, mi, s).getTime() / 1000;

describe("speakers", () => {
  it.each([
    ["me", null, "me:0", "text-accent"],
    ["me", 0, "me:0", "text-accent"],
    ["me", 3, "me:3", "text-speaker-4"],
    ["them", null, "them:", "text-fg-2"],
    ["them", 0, "them:0", "text-speaker-1"],
    ["them", 2, "them:2", "text-speaker-3"],
    ["them", 5, "them:5", "text-speaker-2"],
  ] as const)("%s #%s has key %s and colour %s", (speaker, idx, key, colour) => {
    expect(speakerKey({ speaker, speaker_idx: idx })).toBe(key);
    expect(speakerColour({ speaker, speaker_idx: idx })).toBe(colour);
  });

  it("names speakers by first appearance; only numbered ones can be renamed", () => {
    const blocks = groupTranscript([turn("them", 2, 0, "a"), turn("them", 0, 1, "b"), turn("me", null, 2, "c"), turn("them", null, 3, "d")]);
    expect(blocks.map((b) => [b.name, b.canRename])).toEqual([
      ["Speaker 1", true],
      ["Speaker 2", true],
      ["You", false],
      ["Speaker", false],
    ]);
    expect(groupTranscript([turn("them", 2, 0, "a")], { "them:2": "Alice" })[0].name).toBe("Alice");
  });

  it.each([
    ["", ""],
    ["   ", ""],
    ["  Bob  ", "Bob"],
    ["x".repeat(60), "x".repeat(40)],
    ["😀".repeat(45), "😀".repeat(40)],
  ])("a rename %j is stored as %j", (typed, stored) => expect(cutName(typed)).toBe(stored));
});

describe("grouping", () => {
  it.each([
    ["within 30 s of the start", [0, 10, 20], [3]],
    ["31 s after the block start", [0, 10, 20, 31], [3, 1]],
    ["a 16 s gap", [0, 16], [1, 1]],
    ["a 15 s gap", [0, 15], [2]],
  ])("%s", (_name, times, sizes) => {
    const blocks = groupTranscript(times.map((t) => turn("them", 0, 100 + t, "t" + t)));
    expect(blocks.map((b) => b.finals.length)).toEqual(sizes);
  });

  it("drops an interim-only block once another starts and keeps the finals of a block that had them", () => {
    const turns = [
      turn("them", 0, 0, "hello"),
      turn("them", 0, 1, "wor", false),
      turn("me", null, 2, "ok"),
      turn("me", null, 3, "typing", false),
      turn("them", 0, 4, "later"),
      turn("them", 0, 5, "still", false),
    ];
    const blocks = groupTranscript(turns);
    expect(blocks.map(blockText)).toEqual(["hello", "ok", "later still"]);
    expect(blocks[2].interim?.text).toBe("still");
  });

  it("a final turn removes the interim of its side wherever it stands", () => {
    let list = [turn("them", 0, 0, "th", false), turn("me", 1, 1, "me live", false), turn("me", null, 2, "mine")];
    list = addTurn(list, turn("them", 3, 3, "their final"));
    expect(list.map((t) => t.text)).toEqual(["me live", "mine", "their final"]);
    list = addTurn(list, turn("me", null, 4, "again", false));
    expect(list.map((t) => t.text)).toEqual(["mine", "their final", "again"]);
  });

  it("stored rows go first, without those the events already brought", () => {
    const present = [turn("them", 0, 5, "b"), turn("me", null, 6, "c")];
    const rows = [turn("them", 0, 4, "a"), turn("them", 0, 5, "b")];
    expect(mergeStored(rows, present).map((t) => t.text)).toEqual(["a", "b", "c"]);
  });

  it("reads rows and turns with missing or mistyped fields", () => {
    const row = readTurn({ content: 7, speaker: "robot", ts: "x" }, true);
    expect(row.speaker).toBe("them");
    expect(row.text).toBe("");
    expect(Number.isFinite(row.ts)).toBe(true);
    expect(readTurn({ speaker: "me", text: "hi", ts: 3, final: false }).interim).toBe(true);
  });
});

describe("times and exports", () => {
  it.each([
    [0, "0:00"],
    [-5, "0:00"],
    [59.9, "0:59"],
    [75 * 60 + 3, "75:03"],
    [Number.NaN, "0:00"],
  ])("offset %s reads %s", (s, text) => expect(offsetTime(s)).toBe(text));

  const start = local(2026, 1, 5, 9, 30);
  const turns = [
    turn("them", 0, start + 5, "What is the plan?", true, 61_000),
    turn("them", 0, start + 8, "for Q3"),
    turn("me", null, start + 70, "We ship"),
    turn("me", null, start + 72, "in June", false),
    turn("them", null, start + 200, "half", false),
  ];
  const blocks = groupTranscript(turns);
  const summary = { session_id: 1, tldr: "Plan agreed", bullets: ["ship", "test"], follow_ups: ["book room"], topic: "  Q3 Plan " };

  it("row labels prefer the recording position, then the offset, then the clock", () => {
    expect(rowTimeLabel(blocks[0], start)).toBe("1:01");
    expect(rowTimeLabel(blocks[1], start)).toBe("1:10");
    expect(rowTimeLabel(blocks[1], null)).toBe("09:31");
  });

  it("the plain copy keeps interim text and the summary, without a final line feed", () => {
    expect(transcriptPlainText(blocks, start, summary)).toBe(
      "[0:05] Speaker 1: What is the plan? for Q3\n[1:10] You: We ship\n[3:20] Speaker: half\n---\nTLDR: Plan agreed\n- ship\n- test",
    );
    expect(transcriptPlainText(blocks, null, null).split("\n")[0]).toBe("[09:30] Speaker 1: What is the plan? for Q3");
  });

  it("the Markdown document has finals only and ends with a line feed", () => {
    expect(transcriptMarkdown(blocks, { startedAt: start, speechLabel: "volcengine seed", summary })).toBe(
      [
        "# Q3 Plan",
        "",
        "_Jan 5, 2026 · 09:30 · volcengine seed_",
        "",
        "## Summary",
        "",
        "Plan agreed",
        "",
        "- ship",
        "- test",
        "",
        "### Follow-ups",
        "",
        "- book room",
        "",
        "## Transcript",
        "",
        "- **[0:05] Speaker 1:** What is the plan? for Q3",
        "- **[1:10] You:** We ship",
        "",
      ].join("\n"),
    );
    expect(transcriptMarkdown([], { startedAt: null, speechLabel: "", summary: null })).toBe("# Listen session\n");
  });

  it.each([
    ["Q3 Roadmap: Pricing!", start, "nelvo-q3-roadmap-pricing-20260105-0930.md"],
    ["季度计划", start, "nelvo-listen-20260105-0930.md"],
    [null, start, "nelvo-listen-20260105-0930.md"],
    ["a".repeat(39) + " b c", start, "nelvo-" + "a".repeat(39) + "-20260105-0930.md"],
    ["--Hello__World--", null, "nelvo-hello-world-20260301-2359.md"],
  ])("export name of %j", (topic, started, name) => {
    expect(exportFileName(topic, started, "md", new Date(2026, 2, 1, 23, 59))).toBe(name);
  });
});

describe("status", () => {
  it.each([
    ["HTTP 401 Unauthorized", "语音连接验证失败，请重新登录后再试。"],
    ["speech HTTP 403", "语音连接验证失败，请重新登录后再试。"],
    ["HTTP 402", "积分不足，请在账号设置中查看余额。"],
    ["HTTP 4020", "语音连接中断，请检查网络后重新开启听音。"],
    ["HTTP 429 slow down", "语音请求较多，请稍后重新开启听音。"],
    ["HTTP 503", "语音服务暂不可用，请稍后重新开启听音。"],
    ["Volcengine speech final result timed out", "语音连接超时，请检查网络后重新开启听音。"],
    ["connect TIMEOUT", "语音连接超时，请检查网络后重新开启听音。"],
    ["请先登录后再开启语音", "请先登录后再开启语音"],
    ["Stop dictation before listening", "语音连接中断，请检查网络后重新开启听音。"],
    ["HTTP 401 连接失败", "语音连接验证失败，请重新登录后再试。"],
  ])("%j reads %j", (message, text) => expect(listenErrorText(message)).toBe(text));

  it.each([
    [{ started_at: null }, 500, 0],
    [{ started_at: 100, paused_secs: 10 }, 200, 90],
    [{ started_at: 100, paused_secs: 0, paused_since: 130 }, 99999, 30],
    [{ started_at: 100, paused_secs: 50 }, 120, 0],
  ])("elapsed of %j at %d is %d", (s, clock, secs) => {
    expect(elapsedSeconds(readStatus({ state: "listening", ...s }), clock)).toBe(secs);
  });

  it("keeps the turn count of an event without one and labels the speech service", () => {
    const s = readStatus({ state: "paused", provider: 3, error: "bad" }, { ...IDLE_STATUS, turns: 4 });
    expect([s.state, s.provider, s.turns, s.error]).toEqual(["paused", null, 4, null]);
    const settings = { provider: "deepgram", model: "nova-3", autoAnswer: true, accurate: false };
    expect(speechLabel(s, settings)).toBe("deepgram nova-3");
    expect(speechLabel({ ...s, provider: "volcengine" }, { ...settings, model: null })).toBe("volcengine");
    expect(speechLabel(s, { ...settings, provider: null, model: null })).toBe("stt");
  });
});

const answer = (run: number, revision: number, extra: Record<string, unknown> = {}) =>
  readAnswer({ session_id: 1, run, revision, state: "done", question: "Q" + run, response: "A" + run, ...extra });

describe("answers", () => {
  it("keeps only newer records and up to three earlier answers with text", () => {
    let h: AnswerHistory = { latest: null, previous: [] };
    for (let run = 1; run <= 5; run++) h = mergeAnswer(h, answer(run, 1), 1);
    expect(h.latest?.run).toBe(5);
    expect(h.previous.map((a) => a.run)).toEqual([4, 3, 2]);
    expect(mergeAnswer(h, answer(5, 1, { response: "other" }), 1)).toBe(h);
    expect(mergeAnswer(h, answer(4, 9), 1)).toBe(h);
    const revised = mergeAnswer(h, answer(5, 2, { response: "A5+" }), 1);
    expect(revised.latest?.response).toBe("A5+");
    expect(revised.previous).toBe(h.previous);
    const blankFirst = mergeAnswer(mergeAnswer({ latest: null, previous: [] }, answer(1, 1, { response: "  " }), 1), answer(2, 1), 1);
    expect(blankFirst.previous).toEqual([]);
  });

  it.each([
    ["a record of another session while the card has one", { session_id: 2 }, 1, 2, 5],
    ["a record without a session", { session_id: null }, 1, 0, 6],
    ["a record of a new session without a card session", { session_id: 2 }, null, 0, 6],
  ])("%s", (_name, extra, cardSession, kept, latestRun) => {
    const h = mergeAnswer(mergeAnswer({ latest: null, previous: [] }, answer(4, 1), 1), answer(5, 1), 1);
    const next = mergeAnswer(h, answer(6, 1, extra), cardSession);
    expect(next.previous.length + (next.latest?.run === 5 ? 1 : 0)).toBe(kept);
    expect(next.latest?.run).toBe(latestRun);
  });

  it.each([
    ["one paragraph", "Say this.", ["Say this.", "", ""], false],
    ["a trailing single line feed", "Say this.\n", ["Say this.", "", ""], false],
    ["a blank line that is not last", "Say this.\n\nThen", ["Say this.", "Then", ""], true],
    ["headings", "Open\n## 继续说\n- a\n## 需要确认 \nWho?\n## 继续说\n- b", ["Open", "- a\n- b", "Who?"], true],
    ["a heading on the first line", "## 继续说\nmore", ["", "more", ""], true],
    ["a fence with blank lines", "```py\nx = 1\n\ny = 2\n```\n\nrest", ["```py\nx = 1\n\ny = 2\n```", "rest", ""], true],
    ["a heading inside a fence", "~~~\n## 继续说\n~~~~\n", ["~~~\n## 继续说\n~~~~", "", ""], false],
    ["a shorter closing fence", "````\na\n```\n\n## 继续说\n````", ["````\na\n```\n\n## 继续说\n````", "", ""], false],
    ["CR LF headings", "Open\r\n## 需要确认\r\nWho?", ["Open", "", "Who?"], true],
  ])("%s", (_name, text, [opening, continuation, clarification], ready) => {
    expect(splitAnswerSections(text)).toEqual({ opening, continuation, clarification, openingReady: ready });
  });

  it("shows the previous answer until the new opening is complete", () => {
    const done: AnswerHistory = { latest: answer(1, 3), previous: [] };
    const streaming = (response: string) => mergeAnswer(done, answer(2, 1, { state: "streaming", response }), 1);
    expect(shownAnswer(streaming("First sentence.\n"))?.run).toBe(1);
    expect(shownAnswer(streaming("First sentence.\n\n"))?.run).toBe(2);
    expect(shownAnswer(streaming(""))?.run).toBe(1);
    expect(shownAnswer({ latest: answer(1, 1, { state: "loading", response: "" }), previous: [] })).toBeNull();
    expect(shownAnswer({ latest: answer(1, 1, { state: "streaming", response: "x" }), previous: [] })?.run).toBe(1);
    expect([0, 1, 2].map(historyLabel)).toEqual(["上一问", "前 2 问", "前 3 问"]);
  });
});
