import { useCallback, useEffect, useRef, useState } from "react";
import { AnswerModelChooser } from "../bar/ModelChooser";
import { protectionStatusLabel } from "../bar/privacy";
import {
  configResetOperationalPreferences,
  configSet,
  desktopPrivacySet,
  desktopPrivacyStatus,
  platformRequest,
} from "../commands";
import { onEvent } from "../hooks/onEvent";
import { trackCompositing } from "../hooks/trackCompositing";
import { at, bool, failureText, field, num } from "../lib/read";
import { ErrorLine, Notice, type PrefsData, SettingsRow, ToggleSwitch } from "./controls";
import {
  type AnswerMode,
  answerMode,
  defaultInterviewInstructions,
  defaultScreenshotRequirement,
  shownInterviewInstructions,
  shownScreenshotRequirement,
} from "./defaults";

const MAX_TEXT = 20000;
const SAVE_FAILED = "保存失败，内容已保留，请重试。";

// A text with a default: a working copy that follows the stored text until the user edits it.
function useRequirementEditor(shown: string) {
  const [working, setWorking] = useState(shown);
  const [edited, setEdited] = useState(false);
  useEffect(() => {
    if (!edited) setWorking(shown);
  }, [shown, edited]);
  const edit = (text: string) => {
    setEdited(true);
    setWorking(text);
  };
  return { working, setWorking, edited, setEdited, edit };
}

// One write at a time per section.
function useGuard() {
  const [busy, setBusy] = useState(false);
  const held = useRef(false);
  const alive = useRef(true);
  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);
  const guard = useCallback(async (work: () => Promise<void>) => {
    if (held.current) return;
    held.current = true;
    setBusy(true);
    try {
      await work();
    } finally {
      held.current = false;
      if (alive.current) setBusy(false);
    }
  }, []);
  return { busy, guard, alive };
}

// A section's instruction text: its editor, the hint beneath it, and saving or restoring the default.
// Every edit clears the section's notice; a restored default waits for the user to save it.
function InstructionField({
  id,
  label,
  ariaLabel,
  hint,
  tall = false,
  editor,
  fallback,
  busy,
  savingLabel,
  setMessage,
  onSave,
}: {
  id: string;
  label: string;
  ariaLabel: string;
  hint: string;
  tall?: boolean;
  editor: ReturnType<typeof useRequirementEditor>;
  fallback: string;
  busy: boolean;
  savingLabel?: string;
  setMessage: (text: string) => void;
  onSave: () => void;
}) {
  return (
    <>
      <label className="prefs-label" htmlFor={id}>
        {label}
      </label>
      <textarea
        id={id}
        className={"prefs-textarea" + (tall ? " prefs-textarea-tall" : "")}
        aria-label={ariaLabel}
        maxLength={MAX_TEXT}
        disabled={busy}
        value={editor.working}
        onChange={(e) => {
          editor.edit(e.target.value);
          setMessage("");
        }}
      />
      <p className="hint-line">{hint}</p>
      <div className="prefs-buttons">
        <button type="button" className="pill-base pill-sm tone-primary" disabled={busy} onClick={onSave}>
          {busy && savingLabel ? savingLabel : "保存要求"}
        </button>
        <button
          type="button"
          className="pill-base pill-sm tone-outline"
          disabled={busy}
          onClick={() => {
            editor.edit(fallback);
            setMessage("已填入默认要求，保存后生效。");
          }}
        >
          恢复默认
        </button>
      </div>
    </>
  );
}

const MODES: [AnswerMode, string, string][] = [
  ["auto", "自动回答", "对方说完一段话后，自动整理回答。简短附和会跳过。"],
  ["realtime", "由我点击回答", "边听边显示文字，点击“回答”后整理当前问题。"],
  ["accurate", "录完后识别", "先收集一段声音，点击“回答”后识别并解答。每段最多两分钟。"],
];

export function speechPriceText(reply: unknown): string {
  if (field(reply, "speech_enabled") !== true) return "语音服务暂未开放。";
  const speech = field(reply, "speech");
  const seconds = num(field(speech, "block_seconds")) ?? "—";
  const credits = num(field(speech, "credits")) ?? "—";
  return "每 " + seconds + " 秒声音消耗 " + credits + " 积分，不足一档按一档计算。对方声音和你的声音分别计时，回答按所选模型计费。";
}

export function VoiceSection({ data }: { data: PrefsData }) {
  const { config, setConfig } = data;
  const editor = useRequirementEditor(shownInterviewInstructions(config));
  const { busy, guard, alive } = useGuard();
  const [message, setMessage] = useState("");
  const [price, setPrice] = useState("");

  useEffect(() => {
    let active = true;
    platformRequest("models").then(
      (reply) => active && setPrice(speechPriceText(reply)),
      () => active && setMessage("暂时无法读取语音费用，请稍后重新打开设置。"),
    );
    return () => {
      active = false;
    };
  }, []);

  const write = (key: string, value: unknown, done: string, after?: () => void) =>
    guard(async () => {
      try {
        const next = await configSet(key, value);
        if (!alive.current) return;
        setConfig(next);
        after?.();
        setMessage(done);
      } catch {
        if (alive.current) setMessage(SAVE_FAILED);
      }
    });

  const mode = answerMode(config);
  return (
    <div className="prefs-section">
      <div>
        <h2 className="section-title">语音识别</h2>
        <p className="section-lead">在面试工作区开启听音，识别电脑中的对方声音。你的发言用于理解后续追问。</p>
      </div>
      <AnswerModelChooser workflow="interview" compact={false} disabled={false} />
      <fieldset className="mode-group" disabled={busy}>
        <legend className="prefs-label">什么时候回答</legend>
        {MODES.map(([value, title, description]) => (
          <label key={value} className={"mode-card" + (mode === value ? " is-selected" : "")}>
            <input
              type="radio"
              name="answer-mode"
              value={value}
              checked={mode === value}
              disabled={busy}
              onChange={() => void write("recording.listen_mode", value, "已保存，重新开启听音后生效。")}
            />
            <span className="mode-title">{title}</span>
            <span className="mode-desc">{description}</span>
          </label>
        ))}
      </fieldset>
      <InstructionField
        id="interview-instructions"
        label="面试背景与回答要求"
        ariaLabel="面试背景与回答要求"
        hint="可以补充应聘岗位、熟悉的技术和真实项目经历。内容只用于面试回答。"
        editor={editor}
        fallback={defaultInterviewInstructions}
        busy={busy}
        setMessage={setMessage}
        onSave={() =>
          void write(
            "recording.interview_instructions",
            editor.working.trim() || defaultInterviewInstructions,
            "已保存，下次回答时生效。",
            () => editor.setEdited(false),
          )
        }
      />
      {price && <p className="hint-line">{price}</p>}
      <Notice text={message} />
    </div>
  );
}

export function ScreenshotSection({ data }: { data: PrefsData }) {
  const { config, setConfig } = data;
  const editor = useRequirementEditor(shownScreenshotRequirement(at(config, "prompts.screenshot")));
  const { busy, guard, alive } = useGuard();
  const [message, setMessage] = useState("");

  const save = () =>
    guard(async () => {
      try {
        const next = await configSet("prompts.screenshot", editor.working.trim() || defaultScreenshotRequirement);
        if (!alive.current) return;
        setConfig(next);
        editor.setWorking(shownScreenshotRequirement(at(next, "prompts.screenshot")));
        editor.setEdited(false);
        setMessage("已保存，下次截图解答时生效。");
      } catch {
        if (alive.current) setMessage(SAVE_FAILED);
      }
    });

  return (
    <div className="prefs-section">
      <div>
        <h2 className="section-title">截图识别</h2>
        <p className="section-lead">截图后直接给出完整答案。长题可以连续截取，最多合并 5 张。</p>
      </div>
      <AnswerModelChooser workflow="written" compact={false} disabled={false} />
      <InstructionField
        id="screenshot-requirement"
        label="解答要求"
        ariaLabel="截图解答要求"
        hint="可补充答题语言或提交要求。题型、编程语言和代码格式在工作区选择，答案统一省略额外讲解。"
        tall
        editor={editor}
        fallback={defaultScreenshotRequirement}
        busy={busy}
        savingLabel="保存中…"
        setMessage={setMessage}
        onSave={() => void save()}
      />
      <Notice text={message} />
    </div>
  );
}

// Transparency in percent as the panel shows it.
export const transparencyPercent = (opacity: unknown) => Math.round((1 - (num(opacity) ?? 1)) * 100);
export const opacityForPercent = (percent: number) => (100 - percent) / 100;

export function OpacityPanel({ data }: { data: PrefsData }) {
  const { config, setConfig } = data;
  const stored = transparencyPercent(at(config, "window.opacity"));
  const [percent, setPercent] = useState(stored);
  const [error, setError] = useState("");
  const { busy, guard, alive } = useGuard();
  useEffect(() => setPercent(stored), [stored]);

  const write = (key: string, value: unknown) =>
    guard(async () => {
      setError("");
      try {
        const next = await configSet(key, value);
        if (alive.current) setConfig(next);
      } catch (e) {
        if (alive.current) setError(failureText(e, "显示设置未保存，请重试。"));
      }
    });

  const backgroundless = bool(at(config, "window.backgroundless"));
  // Without a compositing manager the card cannot let the desktop through;
  // the settings are kept for a desktop that has one.
  const composited = trackCompositing();
  const needsCompositor = !composited && <span className="compositor-note">需要窗口合成器</span>;
  return (
    <section className="prefs-box" aria-label="透明度与背景">
      <h3 className="prefs-subtitle">透明度与背景</h3>
      <p className="hint-line">调整窗口底色和透明程度，让文字更容易阅读。</p>
      <label className="prefs-label" htmlFor="window-transparency">
        <span>
          {"透明度：" + percent + "%"}
          {needsCompositor}
        </span>
      </label>
      <input
        id="window-transparency"
        type="range"
        min={0}
        max={90}
        step={5}
        aria-label="窗口透明度"
        disabled={busy}
        value={percent}
        onChange={(e) => setPercent(Number(e.target.value))}
      />
      <div className="prefs-buttons">
        <button
          type="button"
          className="pill-base pill-sm tone-primary"
          disabled={busy || config === undefined}
          onClick={() => void write("window.opacity", opacityForPercent(percent))}
        >
          {busy ? "保存中…" : "应用透明度"}
        </button>
      </div>
      <SettingsRow label="无背景模式" sub="隐藏答案区域的背景，保留答案内容与滚动。">
        {needsCompositor}
        <ToggleSwitch
          label="无背景模式"
          checked={backgroundless}
          disabled={busy || config === undefined}
          onChange={(v) => void write("window.backgroundless", v)}
        />
      </SettingsRow>
      <ErrorLine text={error} />
    </section>
  );
}

export function PrivacyPanel() {
  const [status, setStatus] = useState<unknown>(undefined);
  const [failed, setFailed] = useState(false);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState("");
  const counter = useRef(0);
  const alive = useRef(true);
  const busyRef = useRef(false);

  const take = (mine: number, next: unknown) => {
    if (!alive.current || mine !== counter.current) return;
    setStatus(next);
    setError("");
    setFailed(false);
  };
  const read = useCallback(async () => {
    const mine = ++counter.current;
    try {
      take(mine, await desktopPrivacyStatus());
    } catch {
      if (!alive.current || mine !== counter.current) return;
      setStatus(undefined);
      setFailed(true);
      setError("无法读取桌面隐私状态，请重新检查。");
    }
  }, []);
  const whileBusy = async (work: () => Promise<void>) => {
    busyRef.current = true;
    setBusy(true);
    try {
      await work();
    } finally {
      busyRef.current = false;
      if (alive.current) setBusy(false);
    }
  };

  useEffect(() => {
    alive.current = true;
    void read();
    return () => {
      alive.current = false;
      counter.current++;
    };
  }, [read]);

  onEvent("desktop:privacy-changed", (p) => {
    counter.current++;
    setStatus(p);
    setError("");
    setFailed(false);
  });

  const change = (capture: boolean, clickThrough: boolean) => {
    if (status === undefined || busyRef.current) return;
    void whileBusy(async () => {
      const mine = ++counter.current;
      try {
        take(mine, await desktopPrivacySet(capture, clickThrough));
      } catch (e) {
        await read();
        if (alive.current) setError(failureText(e, "设置未完成，请检查状态后重试。"));
      }
    });
  };

  const requested = bool(field(status, "capture_requested"));
  const clickThrough = bool(field(status, "click_through"));
  const label = protectionStatusLabel(status, failed);
  return (
    <section className="prefs-box" aria-label="窗口操作">
      <h3 className="prefs-subtitle">窗口操作</h3>
      <div className="prefs-rows">
        <SettingsRow label="共享时隐藏助手" sub="尝试在系统截图和屏幕共享中隐藏助手窗口，具体效果取决于共享软件。">
          <ToggleSwitch
            label="共享时隐藏助手"
            checked={requested}
            disabled={busy || !bool(field(status, "capture_supported"))}
            onChange={(v) => change(v, clickThrough)}
          />
        </SettingsRow>
        <SettingsRow label="鼠标点击穿过窗口" sub="打开后可以点击助手后面的内容。设置窗口仍可操作。">
          <ToggleSwitch
            label="鼠标点击穿过窗口"
            checked={clickThrough}
            disabled={busy || !bool(field(status, "click_through_supported"))}
            onChange={(v) => change(requested, v)}
          />
        </SettingsRow>
      </div>
      <p className="prefs-notice" role="status">
        {label.label}
      </p>
      {bool(field(status, "capture_supported")) && label.state !== "unverified" && (
        <p className="hint-line">
          {"已检查 " +
            (num(field(status, "capture_checked_windows")) ?? 0) +
            " 个窗口，" +
            (num(field(status, "capture_failed_windows")) ?? 0) +
            " 个失败。"}
        </p>
      )}
      <p className="hint-line">无法点击助手时，按 Ctrl + Alt + Shift + R 恢复操作。快捷键可在设置中修改。</p>
      <ErrorLine text={error} />
      <div className="prefs-buttons">
        <button
          type="button"
          className="pill-base pill-sm tone-outline"
          disabled={busy}
          onClick={() => void whileBusy(read)}
        >
          {busy ? "检查中…" : "重新检查状态"}
        </button>
      </div>
    </section>
  );
}

export function ResetDialog({ setConfig }: { setConfig: (config: unknown) => void }) {
  const [open, setOpen] = useState(false);
  const [error, setError] = useState("");
  const { busy, guard, alive } = useGuard();
  const reset = () =>
    guard(async () => {
      try {
        const next = await configResetOperationalPreferences();
        if (!alive.current) return;
        setConfig(next);
        setOpen(false);
      } catch (e) {
        if (alive.current) setError(failureText(e, "重置显示与快捷键失败，请重试。"));
      }
    });
  return (
    <>
      <button
        type="button"
        className="pill-base pill-sm tone-outline prefs-reset"
        onClick={() => {
          setError("");
          setOpen(true);
        }}
      >
        重置
      </button>
      {open && (
        <div className="reset-backdrop">
          <div className="reset-dialog" role="alertdialog" aria-modal="true" aria-labelledby="reset-title">
            <h2 id="reset-title">重置显示与快捷键？</h2>
            <p>将恢复默认外观、窗口位置、透明度、窗口保护和快捷键，并恢复鼠标操作。</p>
            <p>语音识别、截图解答要求和会话记录将保留。</p>
            <ErrorLine text={error} />
            <div className="reset-buttons">
              <button type="button" className="pill-base pill-sm tone-outline" disabled={busy} onClick={() => setOpen(false)}>
                取消
              </button>
              <button type="button" className="pill-base pill-sm tone-primary" disabled={busy} onClick={() => void reset()}>
                {busy ? "恢复中…" : "恢复默认"}
              </button>
            </div>
          </div>
        </div>
      )}
    </>
  );
}
