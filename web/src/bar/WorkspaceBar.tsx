import { ChevronDown, ChevronUp, Keyboard, Mic, MousePointerClick, ScanText, Settings, Shield } from "lucide-react";
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { preloadMarkdown } from "../answer/AnswerMarkdown";
import { AnswerView } from "../answer/AnswerView";
import { openAskSession } from "../answer/answerBook";
import {
  askSend,
  askStop,
  configGet,
  connectionList,
  connectionSelect,
  desktopPrivacyStatus,
  desktopPrivacyToggleMouse,
  listenAnswerNow,
  listenAnswerSend,
  listenMicrophoneStop,
  listenReset,
  listenStart,
  listenStatus,
  sessionEndActive,
  sessionList,
  windowSetBarExpanded,
  windowSetChatOpen,
  windowShowSettings,
  windowToggleVisibility,
  writtenCaptureFullscreen,
  writtenRegionBegin,
  writtenRegionCancel,
} from "../commands";
import { onEvent } from "../hooks/onEvent";
import { reportCardHeight } from "../hooks/reportCardHeight";
import { reportCardShape } from "../hooks/reportCardShape";
import { trackGate } from "../hooks/trackGate";
import { trackRunStatus } from "../hooks/trackRunStatus";
import { KeyCaps } from "../keys";
import { ListenPanel } from "../listen/ListenPanel";
import { arr, at, bool, field, isObj, num, str } from "../lib/read";
import { AnswerModelChooser, LocalModelSelect, type LocalOption, localModelOptions, optionValue } from "./ModelChooser";
import { GUIDE_ROWS, protectionStatusLabel } from "./privacy";
import { ActionRunner, type Valid } from "./runner";
import {
  addCapture,
  captureItem,
  LANGUAGES,
  LIMIT_TEXT,
  MAX_CAPTURES,
  type Mode,
  nextLanguage,
  type QuestionKind,
  RegionRequests,
  type SubmissionFormat,
  type WrittenCaptureItem,
  writtenPrompt,
  zoomIn,
  zoomOut,
} from "./written";

type Lists = Record<Mode, WrittenCaptureItem[]>;
const LISTENING = new Set(["listening", "paused"]);

// Ends the open ask session so the next question opens a new one.
async function endAsk(valid: Valid = () => true) {
  const open = openAskSession(await sessionList());
  if (!valid()) return;
  if (open !== undefined) await askStop(open);
  if (!valid()) return;
  await sessionEndActive("ask");
}

// The empty answer area while the service offers no model.
function NoModelLine() {
  return (
    <div className="ob-no-model" role="status">
      <span>服务还没有可用的回答模型。</span>
      <button type="button" className="pill-base pill-sm tone-outline" onClick={() => windowShowSettings("service").catch(() => {})}>
        设置模型
      </button>
    </div>
  );
}

export function WorkspaceBar() {
  const [mode, setMode] = useState<Mode>("written");
  const [kind, setKind] = useState<QuestionKind>("algorithm");
  const [language, setLanguage] = useState<string>("Python");
  const [format, setFormat] = useState<SubmissionFormat>("leetcode");
  const [config, setConfig] = useState<unknown>(undefined);
  const [connections, setConnections] = useState<unknown[]>([]);
  const [privacy, setPrivacy] = useState<unknown>(undefined);
  const [privacyFailed, setPrivacyFailed] = useState(false);
  const [lists, setListsState] = useState<Lists>({ written: [], interview: [] });
  const [zoom, setZoom] = useState(1);
  const [error, setError] = useState("");
  const [busy, setBusy] = useState(false);
  const [answerSession, setAnswerSession] = useState<number | null>(null);
  const [answerKey, setAnswerKey] = useState(0);
  const [guideOpen, setGuideOpen] = useState(false);
  const [noModel, setNoModel] = useState(false);

  const gate = trackGate();
  const runs = trackRunStatus();
  const stage = useRef<HTMLElement>(null);
  const workspace = useRef<HTMLDivElement>(null);
  const { cardOpen } = reportCardHeight(workspace, stage, "grow-only");
  reportCardShape(workspace);

  const modeRef = useRef(mode);
  modeRef.current = mode;
  const listsRef = useRef(lists);
  const lastSent = useRef<WrittenCaptureItem[]>([]);
  const regions = useRef(new RegionRequests()).current;
  const privacyCounter = useRef(0);
  const runner = useMemo(() => new ActionRunner(() => modeRef.current, setBusy, setError), []);

  const setLists = useCallback((next: Lists) => {
    listsRef.current = next;
    setListsState(next);
  }, []);
  const setList = useCallback(
    (m: Mode, list: WrittenCaptureItem[]) => setLists({ ...listsRef.current, [m]: list }),
    [setLists],
  );

  const gateMain = gate.gate === "main";
  const hosted = connections.some((c) => str(field(c, "id")) === "platform");
  const answerRunning = answerSession !== null && (runs.askRuns[answerSession] ?? "idle") !== "idle";
  const listening = LISTENING.has(runs.listenState);
  const shown = lists[mode];
  const localOptions = useMemo(() => localModelOptions(connections), [connections]);
  const localCurrent = {
    connection: str(at(config, "compat.active_profile_id")),
    model: str(at(config, "providers.models.compatible")),
  };

  const refreshConnections = () =>
    connectionList().then(
      (list) => setConnections(arr(list)),
      () => {},
    );

  const refreshPrivacy = useCallback(() => {
    const mine = ++privacyCounter.current;
    setPrivacyFailed(false);
    desktopPrivacyStatus().then(
      (status) => {
        if (mine === privacyCounter.current) setPrivacy(status);
      },
      () => {
        if (mine !== privacyCounter.current) return;
        setPrivacy(undefined);
        setPrivacyFailed(true);
      },
    );
  }, []);

  // Start-up.
  useEffect(() => {
    document.getElementById("boot-splash")?.remove();
    configGet().then(setConfig, () => setError("无法读取设置"));
    void refreshConnections();
    refreshPrivacy();
    const onVisible = () => {
      if (document.visibilityState === "visible") refreshPrivacy();
    };
    window.addEventListener("focus", refreshPrivacy);
    document.addEventListener("visibilitychange", onVisible);
    return () => {
      privacyCounter.current++;
      window.removeEventListener("focus", refreshPrivacy);
      document.removeEventListener("visibilitychange", onVisible);
    };
  }, [refreshPrivacy]);

  useEffect(() => {
    if (!gateMain) return;
    (async () => {
      try {
        await windowSetBarExpanded(true);
        await windowSetChatOpen(true);
      } catch {
        setError("无法展开工作区");
      }
      refreshPrivacy();
    })();
  }, [gateMain, refreshPrivacy]);

  const openCard = () => windowSetChatOpen(true).catch(() => {});

  const add = (m: Mode, item: WrittenCaptureItem) => {
    const next = addCapture(listsRef.current[m], item);
    if (next instanceof Error) {
      setError(next.message);
      return;
    }
    if (next === listsRef.current[m]) return;
    setList(m, next);
    setError("");
    void openCard();
    // Its answer will be Markdown: the renderer comes while the question is asked.
    void preloadMarkdown().catch(() => {});
  };

  const checkLimit = (m: Mode) => {
    if (listsRef.current[m].length >= MAX_CAPTURES) throw LIMIT_TEXT;
  };

  const captureFull = () =>
    runner.run(async (valid, m) => {
      checkLimit(m);
      const shot = captureItem(await writtenCaptureFullscreen());
      if (valid() && shot) add(m, shot);
    });

  const captureRegion = () =>
    runner.run(async (valid, m) => {
      checkLimit(m);
      const request = { mode: m, epoch: runner.epochs[m], early: new Map<number, WrittenCaptureItem>() };
      regions.waiting = request;
      try {
        const id = num(await writtenRegionBegin());
        if (id === undefined) return;
        if (!valid()) {
          writtenRegionCancel(id).catch(() => {});
          return;
        }
        const early = regions.settle(request, id);
        if (early) add(request.mode, early);
      } finally {
        if (regions.waiting === request) regions.waiting = null;
      }
    });

  onEvent("written:capture", (p) => {
    const id = num(field(p, "id"));
    const item = captureItem(p);
    if (id === undefined || !item) return;
    const target = regions.route(id, item, runner.epochs);
    if (target) add(target, item);
  });

  const generate = (regenerate: boolean) =>
    runner.run(async (valid, m) => {
      if (m === "interview") {
        const list = listsRef.current.interview;
        if (listening && list.length === 0) {
          await listenAnswerNow();
          return;
        }
        if (list.length === 0) throw "请先开启听音，或截取需要解答的内容";
        await listenAnswerSend(
          "请根据截图内容组织面试回答",
          list.map((c) => ({ name: c.name, jpegBase64: c.jpegBase64 })),
        );
        if (valid()) setList("interview", listsRef.current.interview.filter((c) => !list.includes(c)));
        return;
      }
      if (answerRunning && !regenerate) return;
      if (!str(at(config, "compat.active_profile_id"))) throw "请先选择可用的回答模型";
      const written = listsRef.current.written;
      const sending = written.length ? written : regenerate ? lastSent.current : [];
      if (sending.length === 0) throw "请先截图，再点击解答";
      await endAsk(valid);
      if (!valid()) return;
      setAnswerSession(null);
      setAnswerKey((k) => k + 1);
      await openCard();
      if (!valid()) return;
      const started = await askSend({
        text: writtenPrompt(kind, language, format),
        attachments: sending.map((c) => ({ name: c.name, jpegBase64: c.jpegBase64 })),
      });
      if (!valid()) return;
      if (started !== true) throw "当前回答尚未结束，请先停止或等待完成";
      lastSent.current = sending;
      setList("written", listsRef.current.written.filter((c) => !sending.includes(c)));
    });

  const stop = () => {
    if (answerSession !== null) askStop(answerSession).catch(() => {});
  };

  const listenMic = () =>
    runner.run(async () => {
      setMode("interview");
      void preloadMarkdown().catch(() => {});
      await openCard();
      const state = str(field(await listenStatus(), "state"));
      if (LISTENING.has(state)) await listenMicrophoneStop();
      else await listenStart();
    });

  const reset = () => {
    const m = modeRef.current;
    void runner.reset(
      m,
      () => {
        regions.clear();
        if (m === "interview") setList("interview", []);
        else {
          setList("written", []);
          lastSent.current = [];
        }
      },
      async () => {
        await writtenRegionCancel();
        if (m === "interview") await listenReset();
        else await endAsk();
      },
      () => {
        if (m === "written") {
          setAnswerSession(null);
          setAnswerKey((k) => k + 1);
        }
      },
    );
  };

  const chooseLocal = (o: LocalOption) =>
    runner.run(async (valid) => {
      const next = await connectionSelect(o.connection, o.model);
      if (valid() && isObj(next)) setConfig(next);
    });

  const toggleClickThrough = () =>
    runner.run(async () => {
      const mine = ++privacyCounter.current;
      const status = await desktopPrivacyToggleMouse();
      if (mine === privacyCounter.current) {
        setPrivacy(status);
        setPrivacyFailed(false);
      }
    });

  const scrollAnswer = (delta: number) => {
    const root = workspace.current;
    const area =
      modeRef.current === "interview"
        ? root?.querySelector('[aria-label="语音回答"] [data-card-scroll], [aria-label="语音回答"]')
        : root?.querySelector("[data-card-scroll]");
    area?.scrollBy?.({ top: delta, behavior: "smooth" });
  };

  onEvent("config:changed", (p) => {
    setConfig(p);
    void refreshConnections();
  });
  onEvent("desktop:privacy-changed", (p) => {
    privacyCounter.current++;
    setPrivacy(p);
    setPrivacyFailed(false);
  });
  onEvent("desktop:privacy-error", (p) => {
    setError(str(field(p, "message")));
    refreshPrivacy();
  });
  onEvent("bar:start-listen", () => {
    setMode("interview");
    if (!listening) void listenMic();
  });
  onEvent("written:action", (p) => {
    if (!gateMain) return;
    const action = str(field(p, "action"));
    const written = modeRef.current === "written";
    switch (action) {
      case "capture":
        return void captureFull();
      case "region":
        return void captureRegion();
      case "generate":
        return void generate(false);
      case "regenerate":
        if (written) void generate(true);
        return;
      case "reset":
        return reset();
      case "listen-mic":
        return void listenMic();
      case "model":
        if (written && !hosted && localOptions.length) {
          const at = localOptions.findIndex((o) => optionValue(o) === optionValue(localCurrent));
          void chooseLocal(localOptions[at < 0 ? 0 : (at + 1) % localOptions.length]);
        }
        return;
      case "language":
        if (written && kind === "algorithm") setLanguage(nextLanguage(language));
        return;
      case "scroll-up":
        return scrollAnswer(-200);
      case "scroll-down":
        return scrollAnswer(200);
      case "zoom-in":
        return setZoom(zoomIn);
      case "zoom-out":
        return setZoom(zoomOut);
      case "zoom-reset":
        return setZoom(1);
    }
  });

  const opacity = num(at(config, "window.opacity")) ?? 1;
  const backgroundless = bool(at(config, "window.backgroundless"));
  const clickThrough = bool(field(privacy, "click_through"));
  const protection = protectionStatusLabel(privacy, privacyFailed);
  const protectionClass =
    protection.state === "enabled" ? "ob-protected" : protection.state === "unverified" || privacyFailed ? "ob-warning" : "";
  const captureDisabled = !gateMain || busy || shown.length >= MAX_CAPTURES;
  const primaryDisabled = busy || !gateMain;
  const hotkeys = at(config, "hotkeys");
  const selectValue = kind === "algorithm" ? language : kind;

  return (
    <main ref={stage} className="ob-stage">
      <div
        ref={workspace}
        className={"ob-workspace" + (backgroundless ? " ob-backgroundless" : "")}
        style={{ opacity, zoom }}
      >
        <div className="ob-toolbar" data-orlendo-drag-region="deep">
          <div className="ob-mode-switch" role="group" aria-label="工作模式">
            {(
              [
                ["written", "截图解答", ScanText],
                ["interview", "实时听音", Mic],
              ] as const
            ).map(([m, label, Icon]) => (
              <button
                key={m}
                type="button"
                aria-pressed={mode === m}
                className={mode === m ? "is-active" : ""}
                onClick={() => {
                  setMode(m);
                  void openCard();
                }}
              >
                <Icon size={14} aria-hidden="true" className="ob-mode-icon" />
                {label}
              </button>
            ))}
            {listening && <span className="ob-live-dot" aria-label="正在听音" />}
          </div>
          <div className="ob-drag-space" data-orlendo-drag-region="deep" />
          <div className="ob-window-actions" role="group" aria-label="窗口操作">
            <button
              type="button"
              className={"ob-icon-button" + (clickThrough ? " is-pressed" : "")}
              aria-label="切换鼠标穿透"
              aria-pressed={clickThrough}
              title={clickThrough ? "关闭鼠标穿透" : "开启鼠标穿透"}
              onClick={() => void toggleClickThrough()}
            >
              <MousePointerClick size={14} aria-hidden="true" />
              <span className="ob-click-text">{clickThrough ? "穿透中" : "穿透"}</span>
            </button>
            <button
              type="button"
              className="ob-icon-button"
              aria-label="快捷键指南"
              title="快捷键指南"
              aria-expanded={guideOpen}
              onClick={() => {
                setGuideOpen((o) => !o);
                void openCard();
              }}
            >
              <Keyboard size={15} aria-hidden="true" />
            </button>
            <button
              type="button"
              className="ob-icon-button"
              aria-label="设置"
              title="设置"
              onClick={() => windowShowSettings().catch(() => {})}
            >
              <Settings size={15} aria-hidden="true" />
            </button>
            <button
              type="button"
              className="ob-icon-button"
              aria-label={cardOpen ? "收起答案区" : "展开答案区"}
              title={cardOpen ? "收起为工具栏" : "展开工作区"}
              onClick={() => windowSetChatOpen(!cardOpen).catch(() => {})}
            >
              {cardOpen ? <ChevronUp size={15} aria-hidden="true" /> : <ChevronDown size={15} aria-hidden="true" />}
            </button>
            <button
              type="button"
              className="ob-icon-button"
              aria-label="隐藏工作区"
              title="隐藏工作区"
              onClick={() => windowToggleVisibility().catch(() => {})}
            >
              −
            </button>
          </div>
        </div>
        {cardOpen && (
          <>
            {(error || gate.bootError) && (
              <div className="ob-error" role="alert">
                <span>{error || "启动失败，请重试"}</span>
                {gate.bootError && (
                  <button type="button" className="text-button" onClick={() => gate.bootstrap().catch(() => {})}>
                    重试
                  </button>
                )}
              </div>
            )}
            {gate.gate === "needs_permission" && (
              <div className="ob-notice">
                <span>请先登录并允许屏幕访问。</span>
                <button type="button" className="pill-base pill-sm tone-outline" onClick={() => windowShowSettings().catch(() => {})}>
                  打开设置
                </button>
                <button
                  type="button"
                  className="pill-base pill-sm tone-outline"
                  disabled={gate.busy}
                  onClick={() => void gate.grantScreen()}
                >
                  检查权限
                </button>
              </div>
            )}
            {guideOpen && (
              <div className="ob-guide">
                {GUIDE_ROWS.map(([action, fallback, label]) => (
                  <div key={action} className="ob-guide-row">
                    <KeyCaps accelerator={str(field(hotkeys, action), fallback)} />
                    <span>{"：" + label}</span>
                  </div>
                ))}
              </div>
            )}
            <section className="ob-input" aria-label={mode === "written" ? "截图输入" : "听音辅助输入"}>
              <div className="ob-options">
                {hosted ? (
                  <AnswerModelChooser
                    workflow={mode}
                    compact
                    disabled={busy || answerRunning || !gateMain}
                    onList={(list) => setNoModel(list !== undefined && list.length === 0)}
                  />
                ) : (
                  <LocalModelSelect
                    options={localOptions}
                    current={localCurrent}
                    disabled={busy}
                    onChoose={(o) => void chooseLocal(o)}
                  />
                )}
                {mode === "written" ? (
                  <>
                    <label className="ob-field ob-kind-field">
                      <span className="ob-field-label">题型与语言</span>
                      <select
                        aria-label="题型与编程语言"
                        value={selectValue}
                        onChange={(e) => {
                          const v = e.target.value;
                          if (v === "choice" || v === "coding") setKind(v);
                          else {
                            setKind("algorithm");
                            setLanguage(v);
                          }
                        }}
                      >
                        {LANGUAGES.map((l) => (
                          <option key={l} value={l}>
                            {l}
                          </option>
                        ))}
                        <option value="choice">选择题</option>
                        <option value="coding">AI 编程</option>
                      </select>
                    </label>
                    {kind === "algorithm" && (
                      <label className="ob-field ob-format-field">
                        <span className="ob-field-label">提交格式</span>
                        <select
                          aria-label="代码提交格式"
                          value={format}
                          onChange={(e) => setFormat(e.target.value as SubmissionFormat)}
                        >
                          <option value="leetcode">LeetCode</option>
                          <option value="acm">ACM</option>
                        </select>
                      </label>
                    )}
                  </>
                ) : (
                  <button
                    type="button"
                    className="pill-base pill-sm tone-outline"
                    onClick={() => windowShowSettings("voice").catch(() => {})}
                  >
                    语音设置
                  </button>
                )}
              </div>
              <div className="ob-input-actions" role="group" aria-label="截图操作">
                <button type="button" className="pill-base pill-sm tone-outline" disabled={captureDisabled} onClick={() => void captureFull()}>
                  全屏截图
                </button>
                <button type="button" className="pill-base pill-sm tone-outline" disabled={captureDisabled} onClick={() => void captureRegion()}>
                  框选截图
                </button>
                <span className="ob-count num" aria-live="polite">
                  {shown.length + " / 5 张"}
                </span>
                <span className="flex-1" />
                <button
                  type="button"
                  className="pill-base pill-sm tone-outline"
                  title={mode === "written" ? "清空本轮截图与回答" : "结束听音并清空本轮会话"}
                  onClick={reset}
                >
                  重置
                </button>
                {mode === "written" ? (
                  answerRunning ? (
                    <button type="button" className="pill-base pill-sm tone-primary" onClick={stop}>
                      停止回答
                    </button>
                  ) : (
                    <button
                      type="button"
                      className="pill-base pill-sm tone-primary"
                      disabled={primaryDisabled}
                      onClick={() => void generate(false)}
                    >
                      生成解答
                    </button>
                  )
                ) : (
                  lists.interview.length > 0 && (
                    <button
                      type="button"
                      className="pill-base pill-sm tone-primary"
                      disabled={primaryDisabled}
                      onClick={() => void generate(false)}
                    >
                      解答截图
                    </button>
                  )
                )}
              </div>
              {shown.length > 0 && (
                <div className="ob-captures" aria-label="已收集截图">
                  {shown.map((c, i) => (
                    <div key={c.id} className="ob-capture">
                      <img src={c.previewUrl} alt={"第 " + (i + 1) + " 张截图"} />
                      <span className="ob-capture-index num">{i + 1 + " / " + shown.length}</span>
                      <button
                        type="button"
                        className="ob-capture-remove"
                        aria-label={"删除第 " + (i + 1) + " 张截图"}
                        onClick={() => setList(mode, listsRef.current[mode].filter((x) => x.id !== c.id))}
                      >
                        ×
                      </button>
                    </div>
                  ))}
                  <span className="ob-captures-note">{mode === "written" ? "按截图顺序解答" : "作为回答补充"}</span>
                </div>
              )}
            </section>
            <section className="ob-output" aria-label={mode === "written" ? "截图解答结果" : "听音与回答"}>
              {mode === "written" ? (
                <>
                  <div className="ob-output-head">
                    <span>解答</span>
                    <span className="ob-output-hint">{answerRunning ? "正在生成…" : "可选中文字复制"}</span>
                  </div>
                  <AnswerView
                    key={answerKey}
                    onSession={setAnswerSession}
                    emptyContent={hosted && noModel ? <NoModelLine /> : undefined}
                  />
                </>
              ) : (
                <ListenPanel />
              )}
            </section>
            <footer className="ob-statusbar">
              <button
                type="button"
                className={protectionClass}
                title="查看窗口保护设置"
                onClick={() => windowShowSettings("privacy").catch(() => {})}
              >
                <Shield size={12} aria-hidden="true" />
                {protection.label}
              </button>
              {privacyFailed && (
                <button type="button" className="text-button" onClick={refreshPrivacy}>
                  重新检查
                </button>
              )}
            </footer>
          </>
        )}
      </div>
    </main>
  );
}
