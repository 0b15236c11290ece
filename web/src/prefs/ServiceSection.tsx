import { useCallback, useEffect, useRef, useState } from "react";
import { serviceModelCancel, serviceModelPull, serviceSettingsChange, serviceSettingsGet } from "../commands";
import { onEvent } from "../hooks/onEvent";
import { failureText } from "../lib/read";
import { ErrorLine, Notice } from "./controls";
import {
  type Overview,
  PROVIDERS,
  pickText,
  type PullState,
  pullText,
  README_SECTION,
  readOverview,
  readPull,
  RECOGNIZERS,
  SET_BY_TEXT,
  sizeText,
  stateText,
  SUGGESTED_MODELS,
  type Upstream,
} from "./service";

type Area = "answers" | "ollama" | "key" | "voice";
type Note = { area: Area; text: string; error: boolean };

const failed = (e: unknown) => failureText(e, "操作失败，请重试。");
// Commas (either width) and spaces; from a string, so the built script stays ASCII.
const MODEL_SEPARATORS = new RegExp("[,，\\s]+");

function NoteLine({ note, area }: { note: Note | null; area: Area }) {
  if (!note || note.area !== area) return null;
  return note.error ? <ErrorLine text={note.text} /> : <Notice text={note.text} />;
}

function UpstreamRow({ u, busy, onRemove }: { u: Upstream; busy: boolean; onRemove: () => void }) {
  // An automatic Ollama that is not running is no fault: it is only not there.
  const tone = u.state === "answering" ? " service-ok" : u.state === "not_found" ? "" : " service-failing";
  return (
    <div className="prefs-row service-upstream" data-upstream={u.id}>
      <div className="prefs-row-text">
        <div className="row-label">
          {u.label}
          <span className="service-tag">{SET_BY_TEXT[u.setBy] ?? u.setBy}</span>
        </div>
        {u.baseUrl && <div className="row-desc service-address">{u.baseUrl}</div>}
        <div className={"row-desc" + tone}>{stateText(u)}</div>
        {u.key && (
          <div className="row-desc">
            密钥 <span className="service-key">{u.key}</span>
          </div>
        )}
      </div>
      {u.removable && (
        <div className="row-controls">
          <button type="button" className="pill-base pill-sm tone-outline tone-danger" disabled={busy} onClick={onRemove}>
            移除
          </button>
        </div>
      )}
    </div>
  );
}

// The provider key form: tested by the service before it is kept.
function KeyForm({
  busy,
  testing,
  apply,
}: {
  busy: boolean;
  testing: boolean;
  apply: (change: Record<string, unknown>, done: string) => Promise<boolean>;
}) {
  const [kind, setKind] = useState("openai");
  const [baseUrl, setBaseUrl] = useState("");
  const [models, setModels] = useState("");
  const [key, setKey] = useState("");
  const compatible = kind === "compatible";
  const submit = async () => {
    const change: Record<string, unknown> = { action: "add_provider", kind, key };
    if (compatible) {
      change.base_url = baseUrl;
      change.models = models
        .split(MODEL_SEPARATORS)
        .map((m) => m.trim())
        .filter(Boolean);
    }
    if (await apply(change, "测试通过，已保存。")) setKey("");
  };
  return (
    <form
      className="service-form"
      onSubmit={(e) => {
        e.preventDefault();
        void submit();
      }}
    >
      <label className="prefs-label">
        服务商
        <select aria-label="模型服务商" value={kind} disabled={busy} onChange={(e) => setKind(e.target.value)}>
          {PROVIDERS.map(([id, label]) => (
            <option key={id} value={id}>
              {label}
            </option>
          ))}
        </select>
      </label>
      {compatible && (
        <>
          <label className="prefs-label">
            地址
            <input
              type="text"
              name="base-url"
              placeholder="http://127.0.0.1:8000/v1"
              required
              disabled={busy}
              value={baseUrl}
              onChange={(e) => setBaseUrl(e.target.value)}
            />
          </label>
          <label className="prefs-label">
            模型名称（可不填，用逗号分隔）
            <input type="text" name="models" disabled={busy} value={models} onChange={(e) => setModels(e.target.value)} />
          </label>
        </>
      )}
      <label className="prefs-label">
        密钥
        <input
          type="password"
          name="provider-key"
          autoComplete="off"
          placeholder={compatible ? "没有可不填" : "sk-…"}
          required={!compatible}
          disabled={busy}
          value={key}
          onChange={(e) => setKey(e.target.value)}
        />
      </label>
      <div className="prefs-buttons">
        <button type="submit" className="pill-base pill-sm tone-primary" disabled={busy}>
          {testing ? "正在测试…" : "测试并保存"}
        </button>
      </div>
    </form>
  );
}

function OllamaPanel({
  view,
  busy,
  pull,
  apply,
  startPull,
  cancelPull,
}: {
  view: Overview;
  busy: boolean;
  pull: PullState | null;
  apply: (change: Record<string, unknown>, done: string) => Promise<boolean>;
  startPull: (name: string) => void;
  cancelPull: () => void;
}) {
  const o = view.ollama;
  const [address, setAddress] = useState(o.baseUrl);
  const [name, setName] = useState("");
  useEffect(() => setAddress(o.baseUrl), [o.baseUrl]);
  if (!o.used) return <p className="hint-line">service.toml 指定了上游，没有使用本机 Ollama。</p>;
  return (
    <>
      {o.editable ? (
        <form
          className="service-inline"
          onSubmit={(e) => {
            e.preventDefault();
            void apply({ action: "ollama_url", base_url: address }, "Ollama 地址已保存。");
          }}
        >
          <label className="prefs-label">
            Ollama 地址
            <input type="text" name="ollama-url" disabled={busy} value={address} onChange={(e) => setAddress(e.target.value)} />
          </label>
          <button type="submit" className="pill-base pill-sm tone-outline" disabled={busy}>
            保存地址
          </button>
        </form>
      ) : (
        <p className="hint-line">{"Ollama 地址 " + o.baseUrl + "（" + SET_BY_TEXT["service.toml"] + "）"}</p>
      )}
      {o.found ? (
        <p className="service-ok service-line" role="status">
          {"已找到 Ollama，装有 " + o.models.length + " 个模型。"}
        </p>
      ) : (
        <p className="service-failing service-line" role="status">
          {"未找到 Ollama：请安装并启动它，方法见 " + README_SECTION + "。"}
        </p>
      )}
      {o.models.length > 0 && (
        <ul className="service-models" aria-label="Ollama 已装模型">
          {o.models.map((m) => (
            <li key={m.name}>
              <span className="service-model-name">{m.name}</span>
              <span className="service-model-size num">{sizeText(m.size)}</span>
              {m.vision && <span className="service-tag">读截图</span>}
            </li>
          ))}
        </ul>
      )}
      {pull ? (
        <div className="service-pull" aria-label="模型下载进度">
          <div className="service-pull-line">
            <span role="status">{pullText(pull)}</span>
            <button type="button" className="pill-base pill-sm tone-outline" onClick={cancelPull}>
              取消
            </button>
          </div>
          <div
            className="service-bar"
            role="progressbar"
            aria-valuemin={0}
            aria-valuemax={100}
            aria-valuenow={Math.floor(pull.permille / 10)}
          >
            <span style={{ width: pull.permille / 10 + "%" }} />
          </div>
        </div>
      ) : (
        <form
          className="service-inline"
          onSubmit={(e) => {
            e.preventDefault();
            if (name.trim()) startPull(name.trim());
          }}
        >
          <label className="prefs-label">
            下载模型
            <input
              type="text"
              name="pull-model"
              placeholder="模型名称，如 qwen2.5vl:3b"
              disabled={busy || !o.found}
              value={name}
              onChange={(e) => setName(e.target.value)}
            />
          </label>
          <button type="submit" className="pill-base pill-sm tone-primary" disabled={busy || !o.found || !name.trim()}>
            下载
          </button>
        </form>
      )}
      {!pull && o.found && (
        <div className="prefs-buttons service-suggested" aria-label="推荐模型">
          {SUGGESTED_MODELS.map(([model, note]) => (
            <button
              key={model}
              type="button"
              className="pill-base pill-sm tone-outline"
              disabled={busy}
              onClick={() => startPull(model)}
            >
              {model + " · " + note}
            </button>
          ))}
        </div>
      )}
    </>
  );
}

function VoicePanel({
  view,
  busy,
  testing,
  apply,
}: {
  view: Overview;
  busy: boolean;
  testing: boolean;
  apply: (change: Record<string, unknown>, done: string) => Promise<boolean>;
}) {
  const v = view.voice;
  const [choice, setChoice] = useState(v.recognizer);
  const [key, setKey] = useState("");
  const [language, setLanguage] = useState(v.language);
  const [model, setModel] = useState(v.whisperModel || v.whisperModels[0] || "");
  useEffect(() => setChoice(v.recognizer), [v.recognizer]);
  useEffect(() => setModel(v.whisperModel || v.whisperModels[0] || ""), [v.whisperModel, v.whisperModels.join("|")]);
  const whisperReady = v.whisperCli !== null && v.whisperModels.length > 0;
  const keyed = choice === "deepgram" || choice === "volcengine";
  const keptKey = choice === v.recognizer ? v.key : null;
  const locked = !v.editable || busy;
  const submit = async () => {
    const change: Record<string, unknown> = { action: "voice", recognizer: choice };
    if (keyed && key) change.key = key;
    if (choice === "deepgram") change.language = language;
    if (choice === "whisper") change.whisper_model = model;
    if (await apply(change, "测试通过，已启用。正在进行的听音用原来的识别方式直到结束。")) setKey("");
  };
  return (
    <>
      {!v.editable && <p className="hint-line">{"语音识别" + SET_BY_TEXT["service.toml"] + "。"}</p>}
      {v.failure && <ErrorLine text={"当前识别方式无法使用：" + v.failure} />}
      <fieldset className="mode-group" disabled={locked}>
        <legend className="prefs-label">识别方式</legend>
        {RECOGNIZERS.map(([id, title, description]) => {
          const off = id === "whisper" && !whisperReady;
          return (
            <label key={id} className={"mode-card" + (choice === id ? " is-selected" : "") + (off ? " is-off" : "")}>
              <input
                type="radio"
                name="recognizer"
                value={id}
                checked={choice === id}
                disabled={locked || off}
                onChange={() => setChoice(id)}
              />
              <span className="mode-title">{title + (v.recognizer === id ? "（正在使用）" : "")}</span>
              <span className="mode-desc">
                {description}
                {off &&
                  " 尚未找到：请把 whisper-cli 放进 " + v.whisperFolder + "/bin 或 PATH，把模型（ggml-*.bin）放进 " + v.whisperFolder + "/models。"}
              </span>
            </label>
          );
        })}
      </fieldset>
      {view.storeModels.some((m) => !v.whisperModels.includes(m)) && (
        <div className="prefs-buttons" aria-label="语音模型库">
          {view.storeModels
            .filter((m) => !v.whisperModels.includes(m))
            .map((m) => (
              <button
                key={m}
                type="button"
                className="pill-base pill-sm tone-outline"
                disabled={locked}
                onClick={() => void apply({ action: "add_whisper_model", model: m }, "已把 " + m + " 放进服务的语音文件夹。")}
              >
                {"从语音模型库复制 " + m}
              </button>
            ))}
        </div>
      )}
      {choice === "whisper" && whisperReady && (
        <label className="prefs-label">
          Whisper 模型
          <select aria-label="Whisper 模型" value={model} disabled={locked} onChange={(e) => setModel(e.target.value)}>
            {v.whisperModels.map((m) => (
              <option key={m} value={m}>
                {m}
              </option>
            ))}
          </select>
        </label>
      )}
      {keyed && (
        <label className="prefs-label">
          {(choice === "deepgram" ? "Deepgram" : "火山引擎") + " 密钥" + (keptKey ? "（已保存 " + keptKey + "，不改可不填）" : "")}
          <input
            type="password"
            name="voice-key"
            autoComplete="off"
            disabled={locked}
            value={key}
            onChange={(e) => setKey(e.target.value)}
          />
        </label>
      )}
      {choice === "deepgram" && (
        <label className="prefs-label">
          语言
          <input type="text" name="voice-language" disabled={locked} value={language} onChange={(e) => setLanguage(e.target.value)} />
        </label>
      )}
      {v.editable && (
        <div className="prefs-buttons">
          <button
            type="button"
            className="pill-base pill-sm tone-primary"
            disabled={locked || (keyed && !key && !keptKey) || (choice === "whisper" && !whisperReady)}
            onClick={() => void submit()}
          >
            {testing ? "正在测试…" : "测试并使用"}
          </button>
        </div>
      )}
    </>
  );
}

// 模型与语音: what the program's own service answers with, and where it gets its models and voice.
export function ServiceSection() {
  const [view, setView] = useState<Overview | null>(null);
  const [loadError, setLoadError] = useState("");
  const [busy, setBusy] = useState<Area | null>(null);
  const [note, setNote] = useState<Note | null>(null);
  const [pull, setPull] = useState<PullState | null>(null);
  const alive = useRef(true);
  const loads = useRef(0);
  const busyRef = useRef(false);

  const load = useCallback(() => {
    const mine = ++loads.current;
    setLoadError("");
    serviceSettingsGet().then(
      (reply) => alive.current && mine === loads.current && setView(readOverview(reply)),
      (e: unknown) => alive.current && mine === loads.current && setLoadError(failed(e)),
    );
  }, []);

  useEffect(() => {
    alive.current = true;
    load();
    return () => {
      alive.current = false;
    };
  }, [load]);

  onEvent("service:pull", (p) => setPull((current) => (current ? readPull(p) : current)));

  // One change at a time; its reply is the new overview.
  const apply = async (area: Area, change: Record<string, unknown>, done: string): Promise<boolean> => {
    if (busyRef.current) return false;
    busyRef.current = true;
    setBusy(area);
    setNote(null);
    try {
      const reply = await serviceSettingsChange(change);
      if (!alive.current) return false;
      loads.current++;
      setView(readOverview(reply));
      setNote({ area, text: done, error: false });
      return true;
    } catch (e) {
      if (alive.current) setNote({ area, text: failed(e), error: true });
      return false;
    } finally {
      busyRef.current = false;
      if (alive.current) setBusy(null);
    }
  };

  const startPull = (name: string) => {
    if (busyRef.current) return;
    busyRef.current = true;
    setBusy("ollama");
    setNote(null);
    setPull({ name, status: "", completed: 0, total: 0, permille: 0 });
    serviceModelPull(name)
      .then(
        (reply) => {
          if (!alive.current) return;
          loads.current++;
          setView(readOverview(reply));
          setNote({ area: "ollama", text: name + " 已下载，可以用来回答了。", error: false });
        },
        (e: unknown) => {
          if (!alive.current) return;
          const text = failed(e);
          setNote({ area: "ollama", text: text === "已取消" ? "已取消下载 " + name + "。" : text, error: text !== "已取消" });
        },
      )
      .finally(() => {
        busyRef.current = false;
        if (!alive.current) return;
        setBusy(null);
        setPull(null);
      });
  };

  const header = (
    <div>
      <h2 className="section-title">模型与语音</h2>
      <p className="section-lead">本机服务用这里的模型回答截图和语音问题，用这里的识别方式听写语音。更改立即生效，不用重启。</p>
    </div>
  );
  if (!view) {
    return (
      <div className="prefs-section service-section">
        {header}
        {loadError ? (
          <div className="prefs-buttons">
            <ErrorLine text={loadError} />
            <button type="button" className="text-button" onClick={load}>
              重新读取
            </button>
          </div>
        ) : (
          <p className="prefs-notice" role="status">
            正在询问各个模型服务…
          </p>
        )}
      </div>
    );
  }
  const free = busy === null;
  return (
    <div className="prefs-section service-section">
      {header}
      {view.problems.map((p) => (
        <p key={p.file} className="service-problem" role="alert">
          {p.file + " 未能读取，服务暂不使用其中的设置：" + p.reason}
        </p>
      ))}

      <section className="prefs-box" aria-label="现在由谁回答">
        <h3 className="prefs-subtitle">现在由谁回答</h3>
        <p className="service-line">{"自动选择 · " + pickText("written", view.picks.written)}</p>
        <p className="service-line">{"自动选择 · " + pickText("interview", view.picks.interview)}</p>
        <div className="prefs-rows">
          {view.upstreams.map((u) => (
            <UpstreamRow
              key={u.id}
              u={u}
              busy={!free}
              onRemove={() => void apply("answers", { action: "remove_provider", id: u.id }, u.label + " 已移除。")}
            />
          ))}
        </div>
        {view.models.length > 0 && (
          <ul className="service-models" aria-label="可用模型">
            {view.models.map((m) => (
              <li key={m.id} data-model={m.id}>
                <span className="service-model-name">{m.id}</span>
                <span className="service-model-size">{m.upstream}</span>
                {m.vision && <span className="service-tag">{m.marked ? "读截图 · 我标记的" : "读截图"}</span>}
                {(!m.vision || m.marked) && (
                  <button
                    type="button"
                    className="text-button"
                    disabled={!free}
                    onClick={() =>
                      void apply(
                        "answers",
                        { action: "mark_vision", model: m.id, vision: !m.marked },
                        m.marked ? "已取消 " + m.id + " 的读截图标记。" : "已把 " + m.id + " 标为能读截图。",
                      )
                    }
                  >
                    {m.marked ? "取消标记" : "标为能读截图"}
                  </button>
                )}
              </li>
            ))}
          </ul>
        )}
        <NoteLine note={note} area="answers" />
        <button type="button" className="text-button" disabled={!free} onClick={load}>
          重新检查
        </button>
      </section>

      <section className="prefs-box" aria-label="本机 Ollama">
        <h3 className="prefs-subtitle">本机 Ollama</h3>
        <OllamaPanel
          view={view}
          busy={!free}
          pull={pull}
          apply={(change, done) => apply("ollama", change, done)}
          startPull={startPull}
          cancelPull={() => void serviceModelCancel().catch(() => {})}
        />
        <NoteLine note={note} area="ollama" />
      </section>

      <section className="prefs-box" aria-label="模型服务密钥">
        <h3 className="prefs-subtitle">模型服务密钥</h3>
        <p className="hint-line">
          {"密钥先经测试再保存在服务的 keys.toml 中，只显示末 4 位。" +
            (view.upstreamsNamed ? "service.toml 指定的上游照常使用，这里添加的会加在它们之后。" : "")}
        </p>
        <KeyForm busy={!free} testing={busy === "key"} apply={(change, done) => apply("key", change, done)} />
        <NoteLine note={note} area="key" />
      </section>

      <section className="prefs-box" aria-label="语音识别方式">
        <h3 className="prefs-subtitle">语音识别方式</h3>
        <VoicePanel view={view} busy={!free} testing={busy === "voice"} apply={(change, done) => apply("voice", change, done)} />
        <NoteLine note={note} area="voice" />
      </section>
    </div>
  );
}
