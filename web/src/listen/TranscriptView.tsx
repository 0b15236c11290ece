import { Captions, Check, Copy, Pencil, Share, Timer } from "lucide-react";
import { type KeyboardEvent, useEffect, useLayoutEffect, useMemo, useRef, useState } from "react";
import { showAlert } from "../bridge";
import { saveTextFile } from "../commands";
import { failureText } from "../lib/read";
import {
  blockText,
  cutName,
  exportFileName,
  groupTranscript,
  type ListenSummary,
  offsetTime,
  type Renames,
  rowTimeLabel,
  type TranscriptBlock,
  type TranscriptTurn,
  transcriptMarkdown,
  transcriptPlainText,
} from "./transcript";

const MARK_MS = 1500;
const STICK_PX = 48;

// A mark that clears itself after 1.5 s.
function useMark<T>(): [T | null, (v: T) => void] {
  const [mark, setMark] = useState<T | null>(null);
  useEffect(() => {
    if (mark === null) return;
    const timer = setTimeout(() => setMark(null), MARK_MS);
    return () => clearTimeout(timer);
  }, [mark]);
  return [mark, setMark];
}

const copyText = (text: string) => navigator.clipboard?.writeText(text) ?? Promise.reject(new Error("no clipboard"));

export function SpeakerLabel({
  name,
  canRename,
  onRename,
  className = "",
}: {
  name: string;
  canRename: boolean;
  onRename: (name: string) => void;
  className?: string;
}) {
  const [editing, setEditing] = useState(false);
  const input = useRef<HTMLInputElement>(null);
  const settled = useRef(false);
  useLayoutEffect(() => {
    if (!editing) return;
    input.current?.focus();
    input.current?.select();
  }, [editing]);
  if (!canRename) return <span className={className}>{name}</span>;
  const finish = (commit: boolean) => {
    if (settled.current) return;
    settled.current = true;
    if (commit) onRename(cutName(input.current?.value ?? ""));
    setEditing(false);
  };
  if (editing) {
    return (
      <input
        ref={input}
        className="speaker-input"
        defaultValue={name}
        maxLength={80}
        aria-label={"Rename " + name}
        onClick={(e) => e.stopPropagation()}
        onBlur={() => finish(true)}
        onKeyDown={(e: KeyboardEvent) => {
          e.stopPropagation();
          if (e.key === "Enter") finish(true);
          else if (e.key === "Escape") finish(false);
        }}
      />
    );
  }
  return (
    <button
      type="button"
      className={"speaker-label " + className}
      aria-label={"Rename " + name}
      title={"Rename " + name}
      onClick={(e) => {
        e.stopPropagation();
        settled.current = false;
        setEditing(true);
      }}
    >
      {name}
      <Pencil size={10} aria-hidden="true" className="speaker-pencil" />
    </button>
  );
}

export type TranscriptProps = {
  turns: TranscriptTurn[];
  summary: ListenSummary | null;
  startedAt: number | null;
  elapsed: number;
  speechLabel: string;
  listening: boolean;
  paused: boolean;
  accurate: boolean;
  hasError: boolean;
  expanded: boolean;
  setExpanded: (v: boolean) => void;
  filter: string | null;
  setFilter: (v: string | null) => void;
  renames: Renames;
  rename: (key: string, name: string) => void;
  stick: boolean;
  setStick: (v: boolean) => void;
};

// Whether chips lie beyond the strip's right end, measured after every
// render, scroll and resize.
function useMoreToTheRight() {
  const ref = useRef<HTMLDivElement>(null);
  const [more, setMore] = useState(false);
  const measure = () => {
    const e = ref.current;
    if (e) setMore(e.scrollWidth - e.scrollLeft - e.clientWidth > 1);
  };
  useLayoutEffect(measure);
  useEffect(() => {
    const e = ref.current;
    if (!e || typeof ResizeObserver === "undefined") return;
    const sizes = new ResizeObserver(() => measure());
    sizes.observe(e);
    return () => sizes.disconnect();
  }, []);
  return { ref, more, measure };
}

function SpeakerChips({ blocks, p }: { blocks: TranscriptBlock[]; p: TranscriptProps }) {
  const speakers: TranscriptBlock[] = [];
  for (const b of blocks) if (!speakers.some((s) => s.key === b.key)) speakers.push(b);
  const strip = useMoreToTheRight();
  return (
    <div
      ref={strip.ref}
      className={"speaker-chips" + (strip.more ? " has-more" : "")}
      role="group"
      aria-label="说话人"
      onScroll={strip.measure}
      // A plain wheel has no sideways motion: it scrolls the strip instead.
      onWheel={(e) => {
        if (e.deltaX === 0) e.currentTarget.scrollLeft += e.deltaY;
      }}
    >
      <button type="button" className={"speaker-chip" + (p.filter === null ? " is-active" : "")} onClick={() => p.setFilter(null)}>
        全部
      </button>
      {speakers.map((s) =>
        s.canRename ? (
          <span key={s.key} className={"speaker-chip" + (p.filter === s.key ? " is-active" : "")}>
            <button
              type="button"
              className={"speaker-dot-button " + s.color}
              aria-label={"只看" + s.name}
              title={"只看" + s.name}
              onClick={() => p.setFilter(s.key)}
            >
              <span className="speaker-dot" />
            </button>
            <SpeakerLabel name={s.name} canRename onRename={(n) => p.rename(s.key, n)} />
          </span>
        ) : (
          <button
            key={s.key}
            type="button"
            className={"speaker-chip" + (p.filter === s.key ? " is-active" : "")}
            onClick={() => p.setFilter(s.key)}
          >
            <span className={"speaker-dot " + s.color} />
            {s.name}
          </button>
        ),
      )}
    </div>
  );
}

export function TranscriptView(p: TranscriptProps) {
  const blocks = useMemo(() => groupTranscript(p.turns, p.renames), [p.turns, p.renames]);
  const shown = p.filter === null ? blocks : blocks.filter((b) => b.key === p.filter);
  const [copied, markCopied] = useMark<true>();
  const [exported, markExported] = useMark<true>();
  const [rowCopied, markRowCopied] = useMark<string>();
  const [menuOpen, setMenuOpen] = useState(false);
  const menu = useRef<HTMLDivElement>(null);
  const region = useRef<HTMLDivElement>(null);

  useEffect(() => {
    if (!menuOpen) return;
    const outside = (e: MouseEvent) => {
      if (!menu.current?.contains(e.target as Node)) setMenuOpen(false);
    };
    document.addEventListener("mousedown", outside);
    return () => document.removeEventListener("mousedown", outside);
  }, [menuOpen]);

  useLayoutEffect(() => {
    const el = region.current;
    if (el && p.stick) el.scrollTop = el.scrollHeight;
  }, [blocks, p.summary, p.stick, p.expanded]);

  const newest = p.turns.at(-1)?.text ?? "";
  const idleLine = p.listening ? "正在听取问题" : p.paused ? "听音已暂停" : "听音已关闭";
  const markdown = () => transcriptMarkdown(blocks, { startedAt: p.startedAt, speechLabel: p.speechLabel, summary: p.summary });

  const save = () => {
    saveTextFile(exportFileName(p.summary?.topic ?? null, p.startedAt, "md"), markdown()).then(
      (path) => {
        if (path !== null && path !== undefined) markExported(true);
      },
      (e: unknown) => showAlert(failureText(e, "Export failed")),
    );
  };
  const choose = (action: () => void) => {
    setMenuOpen(false);
    action();
  };

  let emptyLine = "";
  if (p.turns.length === 0 && !p.summary && !p.hasError) {
    if (p.listening) emptyLine = p.accurate ? "正在录音，点击“回答”后识别。" : "正在听音，识别到的对话会显示在这里。";
    else emptyLine = "开启听音后，这里显示对话文字。";
  }

  return (
    <div className="transcript">
      <button
        type="button"
        className="transcript-summary"
        aria-expanded={p.expanded}
        aria-controls="interview-transcript"
        onClick={() => p.setExpanded(!p.expanded)}
      >
        <span className="transcript-summary-label">对话记录</span>
        <span className="transcript-summary-text">{newest || idleLine}</span>
        <span className="transcript-summary-toggle">{p.expanded ? "收起" : "展开"}</span>
      </button>
      {p.expanded && blocks.length > 0 && (
        <div className="transcript-toolbar">
          <SpeakerChips blocks={blocks} p={p} />
          <span className="transcript-tools">
            <span className="transcript-meta num">
              <Captions size={12} aria-hidden="true" />
              {shown.length + " 段"}
            </span>
            {p.startedAt !== null && (
              <span className="transcript-meta num">
                <Timer size={12} aria-hidden="true" />
                {offsetTime(p.elapsed)}
              </span>
            )}
            <button
              type="button"
              className="round-icon"
              aria-label="复制转写"
              title="复制转写"
              onClick={() => copyText(transcriptPlainText(blocks, p.startedAt, p.summary)).then(() => markCopied(true), () => {})}
            >
              {copied ? <Check size={13} /> : <Copy size={13} />}
            </button>
            <div className="transcript-export" ref={menu}>
              <button
                type="button"
                className="round-icon"
                aria-label="导出转写"
                title="导出转写"
                aria-expanded={menuOpen}
                onClick={() => setMenuOpen(!menuOpen)}
              >
                {exported ? <Check size={13} /> : <Share size={13} />}
              </button>
              {menuOpen && (
                <div className="transcript-menu" role="menu">
                  <button
                    type="button"
                    role="menuitem"
                    onClick={() => choose(() => void copyText(markdown()).then(() => markExported(true), () => {}))}
                  >
                    复制为文档
                  </button>
                  <button type="button" role="menuitem" onClick={() => choose(save)}>
                    保存文字…
                  </button>
                </div>
              )}
            </div>
          </span>
        </div>
      )}
      {p.expanded && (
        <div className="transcript-frame">
          <div
            ref={region}
            id="interview-transcript"
            className="transcript-region"
            data-card-scroll
            onScroll={(e) => {
              const el = e.currentTarget;
              p.setStick(el.scrollHeight - el.scrollTop - el.clientHeight < STICK_PX);
            }}
          >
            <div data-card-content className="transcript-rows">
              {shown.map((b, i) => (
                <div key={b.key + ":" + b.ts + ":" + i} className="transcript-row">
                  <div className={"transcript-row-head " + b.color}>
                    <span className="transcript-time num">{rowTimeLabel(b, p.startedAt)}</span>
                    <span className="speaker-dot" />
                    <SpeakerLabel
                      className="transcript-name"
                      name={b.name}
                      canRename={b.canRename}
                      onRename={(n) => p.rename(b.key, n)}
                    />
                    <button
                      type="button"
                      className="round-icon transcript-row-copy"
                      aria-label={"Copy " + b.name + "'s turn"}
                      onClick={() => copyText(b.name + ": " + blockText(b)).then(() => markRowCopied(b.key + ":" + b.ts), () => {})}
                    >
                      {rowCopied === b.key + ":" + b.ts ? <Check size={12} /> : <Copy size={12} />}
                    </button>
                  </div>
                  <div className="transcript-body">
                    {b.finals.map((t) => t.text).join(" ")}
                    {b.interim && (
                      <span className="transcript-interim">
                        {(b.finals.length ? " " : "") + b.interim.text}
                        <span className="transcript-caret" aria-hidden="true" />
                      </span>
                    )}
                  </div>
                </div>
              ))}
              {p.summary && (
                <div className="transcript-summary-box">
                  {p.summary.tldr && <p>{p.summary.tldr}</p>}
                  {p.summary.bullets.length > 0 && (
                    <ul>
                      {p.summary.bullets.map((b, i) => (
                        <li key={i}>{b}</li>
                      ))}
                    </ul>
                  )}
                </div>
              )}
              {emptyLine && <p className="transcript-empty">{emptyLine}</p>}
            </div>
          </div>
          {!p.stick && p.turns.length > 0 && (
            <button
              type="button"
              className="pill-base pill-sm tone-outline transcript-latest"
              onClick={() => {
                const el = region.current;
                if (el) el.scrollTop = el.scrollHeight;
                p.setStick(true);
              }}
            >
              回到最新转写
            </button>
          )}
        </div>
      )}
    </div>
  );
}
