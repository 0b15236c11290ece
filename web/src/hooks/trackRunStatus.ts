import { useEffect, useState } from "react";
import { askRuns, captureStatus, listenStatus } from "../commands";
import { arr, bool, field, isObj, num, str } from "../lib/read";
import { onEvent } from "./onEvent";

export type CaptureTarget = { kind: string; label: string } | null;

const WANTS_LISTEN = new Set(["listening", "paused", "error"]);

function targetOf(v: unknown): CaptureTarget {
  const t = field(v, "target");
  return isObj(t) ? { kind: str(t.kind), label: str(t.label) } : null;
}

// What runs right now: listening, the screen capture and the ask runs by session.
export function trackRunStatus() {
  const [listenWanted, setListenWanted] = useState(false);
  const [listenState, setListenState] = useState("idle");
  const [captureRunning, setCaptureRunning] = useState(false);
  const [captureTarget, setCaptureTarget] = useState<CaptureTarget>(null);
  const [askRunsBySession, setAskRuns] = useState<Record<number, string>>({});

  const takeListen = (state: string) => {
    setListenState(state);
    if (WANTS_LISTEN.has(state)) setListenWanted(true);
    else if (state === "idle") setListenWanted(false);
  };

  useEffect(() => {
    listenStatus()
      .then((s) => {
        const state = str(field(s, "state"));
        if (!state) return;
        setListenState(state);
        if (WANTS_LISTEN.has(state)) setListenWanted(true);
      })
      .catch(() => {});
    captureStatus()
      .then((s) => {
        setCaptureRunning(bool(field(s, "running")));
        setCaptureTarget(targetOf(s));
      })
      .catch(() => {});
    askRuns()
      .then((runs) => {
        const seeded: Record<number, string> = {};
        for (const r of arr(runs)) {
          const id = num(field(r, "session_id"));
          if (id !== undefined) seeded[id] = str(field(r, "state"));
        }
        setAskRuns((now) => ({ ...seeded, ...now }));
      })
      .catch(() => {});
  }, []);

  onEvent("listen:state", (p) => {
    const state = str(field(p, "state"));
    if (state) takeListen(state);
  });
  onEvent("listen:error", () => {
    setListenState("error");
    setListenWanted(true);
  });
  onEvent("capture:state", (p) => {
    setCaptureRunning(bool(field(p, "running")));
    setCaptureTarget(targetOf(p));
  });
  onEvent("ask:state", (p) => {
    const state = str(field(p, "state"));
    const id = num(field(p, "session_id"));
    if (id !== undefined) setAskRuns((now) => ({ ...now, [id]: state }));
    if (state === "loading") setListenWanted(false);
  });

  const askLive = Object.values(askRunsBySession).every((s) => s === "idle") ? "idle" : "streaming";
  return {
    listenWanted,
    listenState,
    captureRunning,
    captureTarget,
    askRuns: askRunsBySession,
    askLive,
    setListenWanted,
    setListenState,
    setCaptureRunning,
    setCaptureTarget,
  };
}
