import { Check, Copy, Square } from "lucide-react";
import { useEffect, useLayoutEffect, useRef, useState } from "react";
import { AnswerMarkdown } from "../answer/AnswerMarkdown";
import { listenAnswerNow, listenAnswerStatus, listenAnswerStop } from "../commands";
import { onEvent } from "../hooks/onEvent";
import { failureText } from "../lib/read";
import {
  type AnswerHistory,
  BUSY,
  historyLabel,
  type ListenAnswer,
  mergeAnswer,
  readAnswer,
  shownAnswer,
  splitAnswerSections,
} from "./answers";

const EMPTY: AnswerHistory = { latest: null, previous: [] };

const STATE_TEXT: Partial<Record<ListenAnswer["state"], string>> = {
  recognizing: "正在识别录音…",
  loading: "正在整理回答…",
  streaming: "正在补充回答…",
  error: "本轮回答失败",
  cancelled: "已停止",
  done: "回答已就绪",
};

function Section({ text }: { text: string }) {
  return <AnswerMarkdown text={text} />;
}

export function VoiceAnswerCard({
  session,
  active,
  autoAnswer,
  accurate,
}: {
  session: number | null;
  active: boolean;
  autoAnswer: boolean;
  accurate: boolean;
}) {
  const [history, setHistory] = useState<AnswerHistory>(EMPTY);
  const [selection, setSelection] = useState<number | null>(null);
  const [submitting, setSubmitting] = useState(false);
  const [copied, setCopied] = useState(false);
  const [localError, setLocalError] = useState("");
  const sessionRef = useRef(session);
  sessionRef.current = session;
  const sessionChanges = useRef(0);
  const body = useRef<HTMLDivElement>(null);

  const merge = (record: unknown) => setHistory((h) => mergeAnswer(h, readAnswer(record), sessionRef.current));

  useEffect(() => {
    const mine = ++sessionChanges.current;
    setHistory((h) => (h.latest && h.latest.session_id === session ? h : EMPTY));
    setSelection(null);
    setCopied(false);
    setLocalError("");
    listenAnswerStatus().then(
      (record) => {
        if (mine === sessionChanges.current) merge(record);
      },
      () => {},
    );
    return () => {
      sessionChanges.current++;
    };
  }, [session]);

  onEvent("listen:answer", merge);

  useEffect(() => {
    if (!copied) return;
    const timer = setTimeout(() => setCopied(false), 1500);
    return () => clearTimeout(timer);
  }, [copied]);

  const latest = history.latest;
  const current = latest && latest.session_id !== null && (session === null || latest.session_id === session) ? latest : null;
  const shown = current ? (history.previous.find((a) => a.run === selection) ?? shownAnswer(history)) : null;
  const olderShown = shown !== null && current !== null && shown.run !== current.run;
  const busy = current !== null && BUSY.has(current.state);
  const shownRun = shown?.run ?? null;

  useLayoutEffect(() => {
    if (body.current) body.current.scrollTop = 0;
    setCopied(false);
  }, [shownRun]);

  let status: string;
  if (current && STATE_TEXT[current.state]) status = STATE_TEXT[current.state] as string;
  else if (!active) status = "等待开启听音";
  else if (accurate) status = "录音中 · 提问后点击回答";
  else if (autoAnswer) status = "正在听取问题";
  else status = "听取问题后点击回答";

  let placeholder: string;
  if (!active) placeholder = "开启听音，开始本次面试。";
  else if (accurate) placeholder = "听完问题后点击“回答”，这里会先显示开场，再逐步补充要点。";
  else if (autoAnswer) placeholder = "听到完整问题后，这里会先显示开场，再逐步补充要点。";
  else placeholder = "听完问题后点击“回答”。";

  const answerNow = () => {
    setSelection(null);
    setSubmitting(true);
    setLocalError("");
    listenAnswerNow()
      .catch((e: unknown) => setLocalError(failureText(e, "无法提交，请重试")))
      .finally(() => setSubmitting(false));
  };
  const stop = () => listenAnswerStop().catch(() => setLocalError("停止失败，请重试。"));
  const copy = () => {
    if (shown) navigator.clipboard?.writeText(shown.response).then(() => setCopied(true), () => {});
  };

  const sections = shown && shown.response ? splitAnswerSections(shown.response) : null;

  return (
    <section className="voice-card" aria-label="语音回答">
      <div className="voice-head">
        <span className={"voice-status" + (busy ? " is-busy" : "")} role="status" aria-live="polite">
          {status}
        </span>
        {current?.queued && <span className="voice-queued">后续问题已收到</span>}
        <span className="flex-1" />
        {active && (
          <button
            type="button"
            className="pill-base pill-sm tone-primary"
            disabled={submitting || (accurate && busy)}
            onClick={answerNow}
          >
            {submitting ? "正在提交…" : "回答"}
          </button>
        )}
        {busy && (
          <button
            type="button"
            className="round-icon"
            aria-label={current?.state === "recognizing" ? "停止录音识别" : "停止语音回答"}
            title={current?.state === "recognizing" ? "停止录音识别" : "停止语音回答"}
            onClick={() => void stop()}
          >
            <Square size={12} aria-hidden="true" />
          </button>
        )}
        {shown?.response && (
          <button type="button" className="round-icon" aria-label="复制语音回答" title="复制语音回答" onClick={copy}>
            {copied ? <Check size={13} /> : <Copy size={13} />}
          </button>
        )}
      </div>
      {history.previous.length > 0 && current && (
        <div className="voice-history" role="group" aria-label="最近回答">
          <button
            type="button"
            aria-pressed={selection === null}
            className={selection === null ? "is-active" : ""}
            onClick={() => setSelection(null)}
          >
            当前问题
          </button>
          {history.previous.map((a, i) => (
            <button
              key={a.run}
              type="button"
              title={a.question}
              aria-pressed={selection === a.run}
              className={selection === a.run ? "is-active" : ""}
              onClick={() => setSelection(a.run)}
            >
              {historyLabel(i)}
            </button>
          ))}
        </div>
      )}
      <div ref={body} className="voice-body" data-card-scroll>
        <div data-card-content className="voice-content">
          {current?.question && (!olderShown || selection === null) && (
            <p className="voice-question" title={current.question}>
              {current.question}
            </p>
          )}
          {olderShown && shown && <p className="voice-older">{selection === null ? "上一问的回答" : shown.question}</p>}
          {shown && shown.image_count > 0 && <p className="voice-images">{"已参考 " + shown.image_count + " 张截图"}</p>}
          {sections ? (
            <>
              <div className="voice-opening">
                <Section text={sections.opening} />
              </div>
              {sections.continuation && (
                <div className="voice-continuation">
                  <span className="voice-label">继续说</span>
                  <Section text={sections.continuation} />
                </div>
              )}
              {sections.clarification && (
                <div className="voice-clarification">
                  <span className="voice-label">需要确认</span>
                  <Section text={sections.clarification} />
                </div>
              )}
              {(shown?.state === "error" || shown?.state === "cancelled") && <p className="voice-unfinished">本段回答未完成</p>}
            </>
          ) : (
            !current?.error && <p className="voice-placeholder">{placeholder}</p>
          )}
          {current?.error && (
            <p className="voice-error" role="alert">
              {current.error}
            </p>
          )}
          {localError && (
            <p className="voice-error" role="alert">
              {localError}
            </p>
          )}
        </div>
      </div>
    </section>
  );
}
