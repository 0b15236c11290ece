import { useCallback, useEffect, useRef, useState } from "react";
import { platformRequest, platformStatus } from "../commands";
import { onEvent } from "../hooks/onEvent";
import { arr, at, bool, failureText, field, isObj, num, str } from "../lib/read";

export type Workflow = "written" | "interview";
export type AnswerModel = { id: string; name: string; credits?: number; min_credits?: number; max_credits?: number };

function modelsFor(reply: unknown, workflow: Workflow): AnswerModel[] | undefined {
  const map = field(reply, "answer_models");
  if (!isObj(map) || !Array.isArray(map[workflow])) return undefined;
  return arr(map[workflow])
    .filter(isObj)
    .map((m) => ({
      id: str(m.id),
      name: str(m.name),
      credits: num(m.credits),
      min_credits: num(m.min_credits),
      max_credits: num(m.max_credits),
    }))
    .filter((m) => m.id !== "");
}

export function creditFigure(m: AnswerModel): string {
  const { min_credits: lo, max_credits: hi } = m;
  if (lo && hi && lo !== hi) return lo + "–" + hi;
  return m.credits ? String(m.credits) : "";
}

// Runs `fn` once the page has drawn its next frame (at once where frames are not known).
export function afterFirstFrame(fn: () => void): () => void {
  if (typeof requestAnimationFrame !== "function") {
    const timer = setTimeout(fn, 0);
    return () => clearTimeout(timer);
  }
  let frame = requestAnimationFrame(() => {
    frame = requestAnimationFrame(fn);
  });
  return () => cancelAnimationFrame(frame);
}

// The hosted service's answer model of one workflow. The bar's compact form
// asks only once its first frame is drawn, and again when the service's
// settings change or the window comes back into view.
export function AnswerModelChooser({
  workflow,
  compact,
  disabled,
  onList,
}: {
  workflow: Workflow;
  compact: boolean;
  disabled: boolean;
  // The workflow's list as it arrives (nothing while unknown).
  onList?: (list: AnswerModel[] | undefined) => void;
}) {
  const [reply, setReply] = useState<unknown>(undefined);
  const [status, setStatus] = useState<unknown>(undefined);
  const [error, setError] = useState("");
  const [saving, setSaving] = useState(false);
  const [failed, setFailed] = useState(false);
  const loads = useRef(0);
  const statuses = useRef(0);
  const savingRef = useRef(false);

  const load = useCallback(() => {
    const mine = ++loads.current;
    const statusAt = statuses.current;
    setError("");
    Promise.all([platformRequest("models"), platformStatus()]).then(
      ([models, st]) => {
        if (mine !== loads.current) return;
        setReply(models);
        setFailed(false);
        if (statusAt === statuses.current) setStatus(st);
      },
      () => {
        if (mine !== loads.current) return;
        setFailed(true);
        setError("无法读取回答模型，请重试。");
      },
    );
  }, []);
  useEffect(() => {
    const cancel = compact ? afterFirstFrame(load) : (load(), () => {});
    const onVisible = () => {
      if (compact && document.visibilityState === "visible") load();
    };
    document.addEventListener("visibilitychange", onVisible);
    return () => {
      cancel();
      document.removeEventListener("visibilitychange", onVisible);
      loads.current++;
      statuses.current++;
    };
  }, [load, compact]);
  onEvent("service:changed", () => load());
  onEvent("platform:changed", (p) => {
    statuses.current++;
    setStatus(p);
  });

  const list = reply === undefined ? undefined : modelsFor(reply, workflow);
  const listKey = list === undefined ? "" : JSON.stringify(list.map((m) => m.id));
  useEffect(() => onList?.(list), [listKey, reply === undefined]);
  const chosen = str(at(status, "answer_models." + workflow));
  const chosenModel = list?.find((m) => m.id === chosen);
  const stale = chosen !== "" && list !== undefined && !chosenModel;
  const loggedIn = bool(field(status, "logged_in"));
  const selectDisabled = disabled || saving || !loggedIn || !list || list.length === 0;

  const choose = (model: string) => {
    if (savingRef.current) return;
    savingRef.current = true;
    setSaving(true);
    setError("");
    const mine = ++loads.current;
    const statusAt = statuses.current;
    platformRequest("select_answer_model", { workflow, model })
      .then(
        (st) => {
          if (mine === loads.current && statusAt === statuses.current) setStatus(st);
        },
        (e: unknown) => {
          if (mine === loads.current) setError(failureText(e, "模型未保存，请重试。"));
        },
      )
      .finally(() => {
        if (mine === loads.current) {
          savingRef.current = false;
          setSaving(false);
        }
      });
  };

  onEvent("written:action", (p) => {
    if (str(field(p, "action")) !== "model" || !compact || workflow !== "written") return;
    if (disabled || savingRef.current || !loggedIn || !list || list.length === 0) return;
    const at = list.findIndex((m) => m.id === chosen);
    choose(list[at < 0 ? 0 : (at + 1) % list.length].id);
  });

  let autoLabel: string;
  if (list) autoLabel = list.length ? "自动选择" : "暂无可用模型";
  else if (reply !== undefined) autoLabel = "服务端待更新";
  else autoLabel = failed ? "模型读取失败" : "正在读取模型…";

  const select = (
    <select
      aria-label={compact ? (workflow === "written" ? "截图回答模型" : "语音回答模型") : "回答模型"}
      value={chosen}
      disabled={selectDisabled}
      onChange={(e) => choose(e.target.value)}
    >
      <option value="">{autoLabel}</option>
      {stale && <option value={chosen}>{chosen + "（已不可用）"}</option>}
      {list?.map((m) => (
        <option key={m.id} value={m.id}>
          {m.name || m.id}
        </option>
      ))}
    </select>
  );
  const alerts = (
    <>
      {stale && (
        <p className="chooser-alert" role="alert">
          已选模型当前不可用，请重新选择。
        </p>
      )}
      {error && (
        <p className="chooser-alert" role="alert">
          {error}
        </p>
      )}
    </>
  );

  if (compact) {
    return (
      <label className="ob-field ob-model-field">
        <span className="ob-field-label">回答模型</span>
        {select}
        {alerts}
        {error && (
          <button type="button" className="text-button" disabled={saving} onClick={load}>
            重新读取模型
          </button>
        )}
      </label>
    );
  }
  const figure = chosenModel ? creditFigure(chosenModel) : "";
  let help: string;
  if (list) {
    help =
      (figure ? "每次回答消耗 " + figure + " 积分。" : "自动选择由服务端按可用顺序分配模型。") +
      " 此设置仅影响当前功能，下次回答时生效。";
  } else if (reply !== undefined) help = "更新服务端后即可分别设置截图和语音回答模型。";
  else help = "正在读取当前可用模型。";
  return (
    <div className="chooser-card">
      <label className="ob-field">
        <span className="ob-field-label">回答模型</span>
        {select}
      </label>
      <p className="hint-line">{help}</p>
      {alerts}
      <button type="button" className="text-button" disabled={saving} onClick={load}>
        刷新模型列表
      </button>
    </div>
  );
}

export type LocalOption = { connection: string; model: string; label: string };

// The user's own connections and their models, for the bar without the hosted account.
export function localModelOptions(connections: unknown): LocalOption[] {
  const out: LocalOption[] = [];
  for (const c of arr(connections).filter(isObj)) {
    if (str(c.api_mode) === "system_one") continue;
    const id = str(c.id);
    const names = isObj(c.model_names) ? c.model_names : {};
    const seen = new Set<string>();
    for (const model of [...arr(c.models), c.model]) {
      if (typeof model !== "string" || model === "" || seen.has(model)) continue;
      seen.add(model);
      out.push({ connection: id, model, label: str(names[model]) || model });
    }
  }
  return out;
}

export const optionValue = (o: { connection: string; model: string }) => JSON.stringify([o.connection, o.model]);

export function LocalModelSelect({
  options,
  current,
  disabled,
  onChoose,
}: {
  options: LocalOption[];
  current: { connection: string; model: string };
  disabled: boolean;
  onChoose: (o: LocalOption) => void;
}) {
  const value = optionValue(current);
  const known = options.some((o) => optionValue(o) === value);
  return (
    <label className="ob-field ob-model-field">
      <span className="ob-field-label">回答模型</span>
      <select
        aria-label="回答模型"
        disabled={disabled}
        value={known ? value : ""}
        onChange={(e) => {
          const o = options.find((x) => optionValue(x) === e.target.value);
          if (o) onChoose(o);
        }}
      >
        <option value="" disabled>
          {options.length ? "选择回答模型" : "暂无可用模型"}
        </option>
        {options.map((o) => (
          <option key={optionValue(o)} value={optionValue(o)}>
            {o.label}
          </option>
        ))}
      </select>
    </label>
  );
}
