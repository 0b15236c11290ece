import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState } from "react";
import {
  configSet,
  hotkeyCaptureCancel,
  hotkeyCaptureStart,
  mouseBindingsCancelRecord,
  mouseBindingsRecord,
  mouseBindingsStatus,
  mouseBindingsTest,
} from "../commands";
import { onEvent } from "../hooks/onEvent";
import { KeyCaps, modifierLabels } from "../keys";
import { at, bool, failureText, field, isObj, num, str } from "../lib/read";
import { ErrorLine, Notice, type PrefsData, SettingsRow } from "./controls";
import {
  acceleratorText,
  chordModifiers,
  HOTKEY_ACTIONS,
  hotkeyActionLabel,
  isModifierKey,
  isSuperKey,
  keyNameForCapture,
  matchesAccelerator,
  rewriteConflictMessage,
  SIDE_BUTTONS,
  sideButtonName,
  SuperKeys,
} from "./hotkeys";

// What the section's line says about one key-down while a row is recorded;
// `candidate` is set when the chord was recorded.
export function recordKey(
  e: KeyboardEvent,
  action: string,
  bindings: Record<string, unknown>,
  superDown = false,
): { line: string; candidate?: string } | null {
  if (e.repeat || isModifierKey(e.key) || isSuperKey(e)) return null;
  const m = chordModifiers(e, superDown);
  if (!m.cmd && !m.ctrl && !m.alt && !m.shift) {
    return { line: "请同时按 " + modifierLabels().join("、") + " 等修饰键。" };
  }
  const name = keyNameForCapture(e.code, e.key);
  if (name === null) return { line: "此按键不受支持，请尝试字母、数字、功能键或方向键。" };
  const candidate = acceleratorText(m, name);
  for (const [other, text] of Object.entries(bindings)) {
    if (other === action || typeof text !== "string") continue;
    if (matchesAccelerator(e, text, superDown)) {
      return { line: "与「" + hotkeyActionLabel(other) + "」重复；可继续修改后再保存。", candidate };
    }
  }
  return { line: "已记录候选组合，请确认保存；Esc 可取消。", candidate };
}

export function HotkeysSection({ data }: { data: PrefsData }) {
  const { config, setConfig } = data;
  const [recording, setRecording] = useState<string | null>(null);
  const [candidate, setCandidate] = useState("");
  const [line, setLine] = useState("");
  const [busy, setBusyState] = useState(false);
  const captureActive = useRef(false);
  const mounted = useRef(true);
  const busyRef = useRef(false);
  const supers = useRef(new SuperKeys()).current;
  const bindingsValue = at(config, "hotkeys");
  const bindings = useMemo(() => (isObj(bindingsValue) ? bindingsValue : {}), [bindingsValue]);

  const setBusy = (on: boolean) => {
    busyRef.current = on;
    if (mounted.current) setBusyState(on);
  };

  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
      // Leaving resumes the global shortcuts.
      if (captureActive.current) {
        captureActive.current = false;
        hotkeyCaptureCancel().catch(() => {});
      }
    };
  }, []);

  const start = async (action: string) => {
    if (busyRef.current) return;
    setBusy(true);
    setLine("");
    try {
      if (captureActive.current) {
        await hotkeyCaptureCancel();
        captureActive.current = false;
      }
      await hotkeyCaptureStart();
      if (!mounted.current) {
        hotkeyCaptureCancel().catch(() => {});
        return;
      }
      captureActive.current = true;
      setCandidate(str(bindings[action]));
      setRecording(action);
    } catch (e) {
      setRecording(null);
      setLine(failureText(e, "无法开始录入快捷键，请重试。"));
    } finally {
      setBusy(false);
    }
  };

  const cancel = useCallback(async () => {
    if (!captureActive.current || busyRef.current) return;
    setBusy(true);
    try {
      await hotkeyCaptureCancel();
      captureActive.current = false;
      if (!mounted.current) return;
      setRecording(null);
      setCandidate("");
      setLine("");
    } catch (e) {
      if (mounted.current) setLine(failureText(e, "快捷键恢复失败，请重试或重新选择。"));
    } finally {
      setBusy(false);
    }
  }, []);

  const save = async () => {
    if (recording === null || !captureActive.current || busyRef.current) return;
    setBusy(true);
    try {
      const next = await configSet("hotkeys." + recording, candidate);
      captureActive.current = false;
      if (!mounted.current) return;
      setConfig(next);
      setRecording(null);
      setLine("");
    } catch (e) {
      if (mounted.current) setLine(typeof e === "string" && e ? rewriteConflictMessage(e) : "该快捷键无法注册，请换一组后重试。");
    } finally {
      setBusy(false);
    }
  };

  // Every key goes to the recording while a row records, before the page sees it.
  // A layout effect: the listener is in place by the time the row shows it records.
  useLayoutEffect(() => {
    if (recording === null) return;
    const onKey = (e: KeyboardEvent) => {
      e.preventDefault();
      e.stopPropagation();
      supers.track(e);
      if (e.key === "Escape") {
        void cancel();
        return;
      }
      const result = recordKey(e, recording, bindings, supers.held);
      if (!result) return;
      setLine(result.line);
      if (result.candidate !== undefined) setCandidate(result.candidate);
    };
    const onKeyUp = (e: KeyboardEvent) => supers.track(e);
    const onBlur = () => supers.clear();
    window.addEventListener("keydown", onKey, true);
    window.addEventListener("keyup", onKeyUp, true);
    window.addEventListener("blur", onBlur);
    return () => {
      window.removeEventListener("keydown", onKey, true);
      window.removeEventListener("keyup", onKeyUp, true);
      window.removeEventListener("blur", onBlur);
    };
  }, [recording, bindings, cancel, supers]);

  return (
    <div className="prefs-section">
      <div>
        <h2 className="section-title">快捷键</h2>
        <p className="section-lead">
          全局快捷键在其他应用位于前台时也可使用。修改时先录入候选组合，再点保存；Esc 取消。录入期间会暂时停用全局快捷键，避免误触。
        </p>
      </div>
      <h3 className="prefs-caps">全局操作</h3>
      <div className="prefs-rows hotkey-rows">
        {HOTKEY_ACTIONS.map(([id, label, description]) =>
          recording === id ? (
            <div key={id} className="settings-row prefs-row hotkey-row is-recording">
              <div className="prefs-row-text">
                <div className="row-label">{label}</div>
                <div className="row-desc">{description}</div>
                <div className="hotkey-line" role="status">
                  {line || "请按下新的快捷键组合。"}
                </div>
              </div>
              <div className="row-controls">
                <KeyCaps accelerator={candidate} />
                <button type="button" className="pill-base pill-sm tone-outline" disabled={busy} onClick={() => setCandidate("")}>
                  清除
                </button>
                <button type="button" className="pill-base pill-sm tone-primary" disabled={busy} onClick={() => void save()}>
                  {busy ? "保存中…" : "保存"}
                </button>
                <button type="button" className="pill-base pill-sm tone-outline" disabled={busy} onClick={() => void cancel()}>
                  取消
                </button>
              </div>
            </div>
          ) : (
            <SettingsRow key={id} label={label} sub={description}>
              <button
                type="button"
                className="hotkey-button"
                title="点击修改快捷键"
                data-action={id}
                disabled={busy || recording !== null}
                onClick={() => void start(id)}
              >
                <KeyCaps accelerator={str(bindings[id])} />
              </button>
            </SettingsRow>
          ),
        )}
      </div>
    </div>
  );
}

type SideStatus = { supported: boolean; active: boolean; recording: boolean; session: number | null; button: string | null };

function readSideStatus(v: unknown): SideStatus {
  const button = field(v, "button");
  return {
    supported: bool(field(v, "supported")),
    active: bool(field(v, "active")),
    recording: bool(field(v, "recording")),
    session: num(field(v, "session")) ?? null,
    button: button === "xbutton1" || button === "xbutton2" ? button : null,
  };
}

const POLL_MS = 250;
const recognisedNotice = (button: string) => "已识别 " + sideButtonName(button) + "，请在下方选择动作。";

export function SideButtonPanel({ data }: { data: PrefsData }) {
  const { config, setConfig } = data;
  const [status, setStatus] = useState<SideStatus | null>(null);
  const [recognised, setRecognised] = useState<string | null>(null);
  const [busy, setBusyState] = useState(false);
  const [error, setError] = useState("");
  const [notice, setNotice] = useState("");
  const [openSession, setOpenSessionState] = useState<number | null>(null);
  const open = useRef<number | null>(null);
  const mounted = useRef(true);
  const counter = useRef(0);
  const busyRef = useRef(false);

  const setOpen = (session: number | null) => {
    open.current = session;
    if (mounted.current) setOpenSessionState(session);
  };
  const setBusy = (on: boolean) => {
    busyRef.current = on;
    if (mounted.current) setBusyState(on);
  };
  const fail = (e: unknown) => {
    if (mounted.current) setError(failureText(e, "侧键操作失败，请重试。"));
  };

  const apply = useCallback((reply: unknown) => {
    const s = readSideStatus(reply);
    setStatus(s);
    if (s.button && s.session !== null && s.session === open.current) {
      setRecognised(s.button);
      setNotice(recognisedNotice(s.button));
      setOpen(null);
    } else if (!s.recording && s.session !== null && s.session === open.current) {
      setOpen(null);
      setNotice("侧键录制已结束。");
    }
  }, []);

  const read = useCallback(async () => {
    const mine = ++counter.current;
    try {
      const reply = await mouseBindingsStatus();
      if (mounted.current && mine === counter.current) apply(reply);
    } catch (e) {
      if (mine === counter.current) fail(e);
    }
  }, [apply]);

  useEffect(() => {
    mounted.current = true;
    void read();
    return () => {
      mounted.current = false;
      counter.current++;
      const session = open.current;
      open.current = null;
      if (session !== null) mouseBindingsCancelRecord(session).catch(() => {});
    };
  }, [read]);

  useEffect(() => {
    if (openSession === null) return;
    const timer = setInterval(() => void read(), POLL_MS);
    return () => clearInterval(timer);
  }, [openSession, read]);

  onEvent("mouse-binding:recorded", (p) => {
    const session = num(field(p, "session"));
    const button = field(p, "button");
    if (session === undefined || session !== open.current || (button !== "xbutton1" && button !== "xbutton2")) return;
    counter.current++;
    setRecognised(button);
    setStatus((s) => (s ? { ...s, recording: false, button } : s));
    setNotice(recognisedNotice(button));
    setOpen(null);
  });

  const record = async () => {
    if (busyRef.current) return;
    setBusy(true);
    setError("");
    setNotice("");
    setRecognised(null);
    counter.current++;
    try {
      const reply = await mouseBindingsRecord();
      const session = readSideStatus(reply).session;
      if (!mounted.current) {
        if (session !== null) mouseBindingsCancelRecord(session).catch(() => {});
        return;
      }
      setOpen(session);
      apply(reply);
      await read();
    } catch (e) {
      fail(e);
    } finally {
      setBusy(false);
    }
  };

  const cancelRecording = async () => {
    const session = open.current;
    setOpen(null);
    counter.current++;
    if (session === null) return;
    try {
      const reply = await mouseBindingsCancelRecord(session);
      if (!mounted.current) return;
      apply(reply);
      setNotice("已取消录制。");
    } catch (e) {
      fail(e);
    }
  };

  const bind = async (button: string, action: string) => {
    if (busyRef.current) return;
    setBusy(true);
    setError("");
    try {
      const next = await configSet("mouse_bindings." + button, action);
      if (!mounted.current) return;
      setConfig(next);
      setNotice(sideButtonName(button) + "已" + (action === "capture" ? "绑定全屏截图" : "取消绑定") + "。");
    } catch (e) {
      fail(e);
    } finally {
      setBusy(false);
    }
  };

  const test = async (button: string) => {
    setError("");
    try {
      await mouseBindingsTest(button);
      if (mounted.current) setNotice("已执行 " + sideButtonName(button) + " 当前绑定的全屏截图。");
    } catch (e) {
      fail(e);
    }
  };

  const usable = status !== null && status.supported && status.active;
  const recordingNow = status?.recording ?? false;
  return (
    <section className="prefs-box" aria-label="鼠标侧键">
      <h3 className="prefs-subtitle">鼠标侧键</h3>
      <p className="hint-line">
        当前实现官网明确的一键截图动作。两个侧键默认不绑定；绑定后全局生效，并拦截该侧键原有的前进或后退。其他鼠标操作正常透传。
      </p>
      {status === null ? (
        <p className="prefs-notice">正在检查侧键监听…</p>
      ) : (
        !usable && <p className="prefs-notice">当前侧键监听不可用；此功能目前仅支持 X11。</p>
      )}
      <div className="prefs-buttons">
        <button
          type="button"
          className="pill-base pill-sm tone-outline"
          disabled={!usable || busy || recordingNow}
          onClick={() => void record()}
        >
          {recordingNow ? "请按下侧键（10 秒内）…" : "录制 / 识别侧键"}
        </button>
        {recordingNow && (
          <button type="button" className="pill-base pill-sm tone-outline" onClick={() => void cancelRecording()}>
            取消录制
          </button>
        )}
      </div>
      {SIDE_BUTTONS.map(([id, name]) => {
        const action = at(config, "mouse_bindings." + id) === "capture" ? "capture" : "none";
        return (
          <div key={id} className={"side-button-row" + (recognised === id ? " is-recognised" : "")}>
            <span className="side-button-name">{name + (recognised === id ? " · 已识别" : "")}</span>
            <select
              id={"mouse-action-" + id}
              aria-label={name}
              value={action}
              disabled={!usable || busy || recordingNow}
              onChange={(e) => void bind(id, e.target.value)}
            >
              <option value="none">不绑定</option>
              <option value="capture">全屏截图</option>
            </select>
            <button
              type="button"
              className="pill-base pill-sm tone-outline"
              disabled={!usable || busy || recordingNow || action !== "capture"}
              onClick={() => void test(id)}
            >
              测试
            </button>
          </div>
        );
      })}
      <Notice text={notice} />
      <ErrorLine text={error} />
    </section>
  );
}
