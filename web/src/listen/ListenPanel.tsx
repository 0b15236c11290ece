import { Pause, Play, Square } from "lucide-react";
import { useCallback, useEffect, useRef, useState } from "react";
import { ErrorBar } from "../answer/AnswerView";
import {
  configGet,
  listenAnswerStatus,
  listenMicrophoneStop,
  listenPause,
  listenResume,
  listenStart,
  listenStatus,
  summaryLatest,
  transcriptsFor,
} from "../commands";
import { onEvent } from "../hooks/onEvent";
import { failureText, field, num } from "../lib/read";
import { newer, readAnswer } from "./answers";
import {
  elapsedSeconds,
  IDLE_STATUS,
  type ListenSettings,
  listenErrorText,
  listenStatusText,
  readError,
  readListenSettings,
  readStatus,
  type StatusError,
  speechLabel,
} from "./status";
import { TranscriptView } from "./TranscriptView";
import {
  addTurn,
  cutName,
  type ListenSummary,
  mergeStored,
  readRows,
  readSummary,
  readTurn,
  type Renames,
  type TranscriptTurn,
} from "./transcript";
import { VoiceAnswerCard } from "./VoiceAnswerCard";

const nowSeconds = () => Date.now() / 1000;

// The bar's interview output: listening controls, the transcript and the voice answers.
export function ListenPanel() {
  const [status, setStatus] = useState(IDLE_STATUS);
  const [shownError, setShownError] = useState<StatusError | null>(null);
  const [session, setSessionState] = useState<number | null>(null);
  const [turns, setTurns] = useState<TranscriptTurn[]>([]);
  const [summary, setSummary] = useState<ListenSummary | null>(null);
  const [starting, setStartingState] = useState(false);
  const [settings, setSettings] = useState<ListenSettings>(() => readListenSettings(undefined));
  const [clock, setClock] = useState(nowSeconds);
  const [expanded, setExpanded] = useState(false);
  const [filter, setFilter] = useState<string | null>(null);
  const [renames, setRenames] = useState<Renames>({});
  const [stick, setStick] = useState(true);

  const sessionRef = useRef<number | null>(null);
  const startingRef = useRef(false);
  const seen = useRef({ run: -1, revision: -1 });
  const statusGen = useRef(0);
  const startGen = useRef(0);

  const setSession = useCallback((id: number | null) => {
    if (id === sessionRef.current) return;
    sessionRef.current = id;
    setSessionState(id);
    setRenames({});
    setFilter(null);
  }, []);
  const setStarting = (on: boolean) => {
    startingRef.current = on;
    setStartingState(on);
  };
  // Another session became current: what was shown belonged to the old one.
  const switchSession = (id: number | null) => {
    setSession(id);
    setTurns([]);
    setSummary(null);
    setShownError(null);
  };

  useEffect(() => {
    let alive = true;
    setStarting(false);
    setTurns([]);
    setSummary(null);
    const gen = statusGen.current;
    configGet().then(
      (c) => alive && setSettings(readListenSettings(c)),
      () => {},
    );
    Promise.all([listenStatus(), listenAnswerStatus().catch(() => null)])
      .then(async ([reply, record]) => {
        if (!alive || gen !== statusGen.current) return;
        const s = readStatus(reply);
        setStatus(s);
        setShownError(s.error);
        const answer = record === null ? null : readAnswer(record);
        const id = s.session_id ?? answer?.session_id ?? null;
        if (answer) seen.current = { run: answer.run, revision: answer.revision };
        setSession(id);
        if (id === null) return;
        const [rows, stored] = await Promise.all([transcriptsFor(id), summaryLatest(id)]);
        if (!alive || sessionRef.current !== id) return;
        setTurns((present) => mergeStored(readRows(rows), present));
        const sum = readSummary(stored);
        if (sum) setSummary(sum);
      })
      .catch(() => {});
    return () => {
      alive = false;
      statusGen.current++;
      startGen.current++;
    };
  }, [setSession]);

  onEvent("listen:state", (p) => {
    statusGen.current++;
    startGen.current++;
    setStarting(false);
    const id = num(field(p, "session_id")) ?? null;
    if (id !== null && id !== sessionRef.current) switchSession(id);
    setShownError(readError(field(p, "error")));
    setStatus((prev) => readStatus(p, prev));
  });
  onEvent("listen:answer", (p) => {
    const a = readAnswer(p);
    if (!newer(a, seen.current)) return;
    seen.current = { run: a.run, revision: a.revision };
    statusGen.current++;
    if (a.session_id === null) {
      startGen.current++;
      setStarting(false);
    }
    if (a.session_id !== sessionRef.current) switchSession(a.session_id);
  });
  onEvent("listen:turn", (p) => {
    const turn = readTurn(p);
    if (sessionRef.current !== null && turn.session_id !== sessionRef.current) return;
    setShownError(null);
    setTurns((list) => addTurn(list, turn));
  });
  onEvent("listen:summary", (p) => {
    const sum = readSummary(p);
    if (!sum || sum.session_id !== sessionRef.current) return;
    setSummary(sum);
    setShownError(null);
  });
  onEvent("listen:error", (p) => setShownError(readError(p)));
  onEvent("config:changed", (p) => setSettings(readListenSettings(p)));

  const listening = status.state === "listening";
  const paused = status.state === "paused";

  useEffect(() => {
    if (!listening) return;
    setClock(nowSeconds());
    const timer = setInterval(() => setClock(nowSeconds()), 1000);
    return () => clearInterval(timer);
  }, [listening]);

  const start = async () => {
    if (startingRef.current) return;
    const mine = ++startGen.current;
    statusGen.current++;
    setStarting(true);
    setShownError(null);
    try {
      const s = readStatus(await listenStart());
      if (mine === startGen.current) {
        setSession(s.session_id);
        setStatus(s);
        setShownError(s.error);
      }
    } catch (e) {
      if (mine === startGen.current) {
        setShownError({ message: failureText(e, "无法开启语音，请检查语音识别设置"), needs_setup: false });
      }
    } finally {
      if (mine === startGen.current) setStarting(false);
    }
  };
  const end = () =>
    listenMicrophoneStop().catch((e: unknown) =>
      setShownError({ message: failureText(e, "无法关闭语音，请重试"), needs_setup: false }),
    );

  const rename = (key: string, name: string) =>
    setRenames((r) => {
      const next = { ...r };
      const cut = cutName(name);
      if (cut === "") delete next[key];
      else next[key] = cut;
      return next;
    });

  return (
    <div className="listen-panel">
      <div className="listen-controls" role="group" aria-label="听音控制">
        <span className="listen-status" role="status" aria-live="polite">
          {listenStatusText(starting, status)}
        </span>
        <span className="flex-1" />
        {listening || paused ? (
          <>
            {listening ? (
              <button type="button" className="pill-base pill-sm tone-outline" onClick={() => listenPause().catch(() => {})}>
                <Pause size={12} aria-hidden="true" />
                暂停
              </button>
            ) : (
              <button type="button" className="pill-base pill-sm tone-outline" onClick={() => listenResume().catch(() => {})}>
                <Play size={12} aria-hidden="true" />
                恢复
              </button>
            )}
            <button type="button" className="pill-base pill-sm tone-outline" onClick={() => void end()}>
              <Square size={11} aria-hidden="true" />
              结束听音
            </button>
          </>
        ) : (
          <button type="button" className="pill-base pill-sm tone-primary" disabled={starting} onClick={() => void start()}>
            {starting ? "正在连接…" : "开始听音"}
          </button>
        )}
      </div>
      {shownError && (
        <ErrorBar error={{ message: listenErrorText(shownError.message), needsSetup: shownError.needs_setup }} />
      )}
      {listening && !status.mic && !shownError && <p className="listen-mic-note">麦克风不可用，当前仅识别系统音频。</p>}
      <TranscriptView
        turns={turns}
        summary={summary}
        startedAt={status.started_at}
        elapsed={elapsedSeconds(status, clock)}
        speechLabel={speechLabel(status, settings)}
        listening={listening}
        paused={paused}
        accurate={settings.accurate}
        hasError={shownError !== null}
        expanded={expanded}
        setExpanded={setExpanded}
        filter={filter}
        setFilter={setFilter}
        renames={renames}
        rename={rename}
        stick={stick}
        setStick={setStick}
      />
      <VoiceAnswerCard session={session} active={listening} autoAnswer={settings.autoAnswer} accurate={settings.accurate} />
    </div>
  );
}
