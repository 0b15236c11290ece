import { Check, Copy, MessageSquareText, Wrench } from "lucide-react";
import { type ReactNode, useEffect, useLayoutEffect, useRef, useState } from "react";
import { askRuns, askToolRespond, sessionGet, sessionList, windowShowSettings } from "../commands";
import { onEvent } from "../hooks/onEvent";
import { field, num, str } from "../lib/read";
import { EmptyState } from "../shell/EmptyState";
import { AnswerMarkdown, preloadMarkdown } from "./AnswerMarkdown";
import { type Approval, AnswerBook, type AnswerError, type ChatMessage, openAskSession, readMessages, type ViewState } from "./answerBook";
import { stripSingleFence } from "./fence";
import { answerTime } from "./time";

export function ErrorBar({ error }: { error: AnswerError }) {
  return (
    <div className="error-bar" role="alert">
      <span className="error-bar-text">{error.message}</span>
      {error.needsSetup && (
        <button type="button" className="pill-base pill-sm tone-outline" onClick={() => windowShowSettings().catch(() => {})}>
          打开设置
        </button>
      )}
    </div>
  );
}

const DECISIONS = [
  ["Allow once", "allow_once", "tone-primary"],
  ["Always allow", "always", "tone-outline"],
  ["Deny", "deny", "tone-outline tone-danger"],
] as const;

export function ToolApprovalCard({ approval, onDone }: { approval: Approval; onDone: () => void }) {
  const decide = (decision: (typeof DECISIONS)[number][1]) => {
    if (approval.run !== undefined) askToolRespond(approval.run, approval.call_id, decision).catch(() => {});
    onDone();
  };
  return (
    <div className="tool-card">
      <div className="tool-card-head">
        <Wrench size={14} aria-hidden="true" />
        <span className="font-semibold">{approval.tool}</span>
        <span className="text-[var(--muted)]">wants to run</span>
      </div>
      <pre className="tool-card-summary">{approval.summary}</pre>
      <div className="tool-card-buttons">
        {DECISIONS.map(([label, decision, tone]) => (
          <button key={decision} type="button" className={"pill-base pill-sm " + tone} onClick={() => decide(decision)}>
            {label}
          </button>
        ))}
      </div>
    </div>
  );
}

function Answer({ message }: { message: ChatMessage }) {
  const [copied, setCopied] = useState(false);
  useEffect(() => {
    if (!copied) return;
    const timer = setTimeout(() => setCopied(false), 1500);
    return () => clearTimeout(timer);
  }, [copied]);
  const copy = () => {
    navigator.clipboard?.writeText(stripSingleFence(message.content)).then(() => setCopied(true), () => {});
  };
  return (
    <article className="answer">
      <AnswerMarkdown text={message.content} />
      <div className="answer-actions">
        <button type="button" className="round-icon" aria-label="复制答案" onClick={copy}>
          {copied ? <Check size={14} className="text-[var(--accent)]" /> : <Copy size={14} />}
        </button>
        {message.ts !== undefined && <time className="answer-time">{answerTime(message.ts)}</time>}
      </div>
    </article>
  );
}

// The answer to the current screenshot question, as it streams.
// `emptyContent` takes the empty state's place (the bar's "no model" line).
export function AnswerView({
  onSession,
  emptyContent,
}: {
  onSession: (session: number | null) => void;
  emptyContent?: ReactNode;
}) {
  const [view, setView] = useState<ViewState>({ messages: [], state: "idle", error: null, approvals: [] });
  const report = useRef(onSession);
  report.current = onSession;
  const bookRef = useRef<AnswerBook | null>(null);
  bookRef.current ??= new AnswerBook(setView, (s) => report.current(s));
  const book = bookRef.current;
  const scroller = useRef<HTMLDivElement>(null);
  const alive = useRef(true);

  useEffect(() => {
    alive.current = true;
    const start = book.changes;
    const fresh = () => alive.current && book.changes === start;
    (async () => {
      const open = openAskSession(await sessionList());
      if (!fresh()) return;
      const messages = open === undefined ? [] : readMessages(await sessionGet(open));
      if (!fresh()) return;
      book.restoreSession(open ?? null, messages);
      const runs = await askRuns();
      if (fresh()) book.restoreRuns(runs);
    })().catch(() => {});
    return () => {
      alive.current = false;
    };
  }, [book]);

  onEvent("ask:state", (p) => {
    if (str(field(p, "state")) !== "loading") {
      book.state(p);
      return;
    }
    void preloadMarkdown().catch(() => {});
    if (!book.startLoading(p)) return;
    const session = num(field(p, "session_id"));
    if (session !== undefined && session === book.session) {
      book.place(p, null, book.session);
      return;
    }
    (async () => {
      let history: ChatMessage[] | null = null;
      let target = book.session;
      try {
        const open = openAskSession(await sessionList());
        if (open !== undefined && open !== book.session) {
          target = open;
          history = readMessages(await sessionGet(open));
        }
      } catch {
        /* placed without history */
      }
      if (alive.current) book.place(p, history, target);
    })();
  });
  onEvent("ask:chunk", (p) => book.chunk(p));
  onEvent("ask:done", (p) => book.done(p));
  onEvent("ask:error", (p) => book.error(p));
  onEvent("ask:tool", (p) => book.tool(p));

  useLayoutEffect(() => {
    const el = scroller.current;
    if (el && book.stick) el.scrollTop = el.scrollHeight;
  }, [view, book]);

  // The Markdown draws a frame after its text came and the bar grows later
  // still: a view kept at the end stays there through both.
  useEffect(() => {
    const el = scroller.current;
    const content = el?.querySelector("[data-card-content]");
    if (!el || !content || typeof ResizeObserver === "undefined") return;
    const keep = new ResizeObserver(() => {
      if (book.stick) el.scrollTop = el.scrollHeight;
    });
    keep.observe(el);
    keep.observe(content);
    return () => keep.disconnect();
  }, [book]);

  const answers = view.messages.filter((m) => m.role === "assistant" && m.content !== "");
  const empty = view.messages.length === 0 && view.state === "idle" && !view.error;
  return (
    <div className="answer-view">
      {view.error && <ErrorBar error={view.error} />}
      <div
        ref={scroller}
        className="answer-scroll"
        data-card-scroll
        onScroll={(e) => {
          const el = e.currentTarget;
          book.stick = el.scrollHeight - el.scrollTop - el.clientHeight <= 24;
        }}
      >
        <div className="answer-items" data-card-content>
          {answers.map((m, i) => (
            <Answer key={i} message={m} />
          ))}
          {view.approvals.map((a) => (
            <ToolApprovalCard key={a.call_id} approval={a} onDone={() => book.removeApproval(a.call_id)} />
          ))}
          {view.state === "loading" && (
            <div className="answer-loading">
              <span className="spinner" aria-hidden="true" />
              正在生成解答…
            </div>
          )}
          {view.state === "streaming" && <span className="answer-caret" aria-hidden="true" />}
          {empty && emptyContent}
          {empty && !emptyContent && (
            <EmptyState
              icon={<MessageSquareText size={20} />}
              title="截图后，生成解答"
              description="全屏截图或框选题目，再点击「生成解答」。长题可按顺序截取最多 5 张。"
            />
          )}
        </div>
      </div>
    </div>
  );
}
