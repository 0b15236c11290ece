import { AppWindow, Monitor, X } from "lucide-react";
import { useCallback, useEffect, useRef, useState } from "react";
import { capturePickCancel, capturePickList, capturePickSelect } from "../commands";
import { onEvent } from "../hooks/onEvent";
import { reportCardShape } from "../hooks/reportCardShape";
import { arr, failureText, field, isObj, str } from "../lib/read";

type Target = { id: string; kind: string; label: string; sub?: string };

const readTargets = (v: unknown): Target[] =>
  arr(v)
    .filter(isObj)
    .map((t) => ({ id: str(t.id), kind: str(t.kind), label: str(t.label), sub: typeof t.sub === "string" ? t.sub : undefined }))
    .filter((t) => t.id !== "");

const GROUPS = [
  { kind: "display", title: "Screens", Icon: Monitor },
  { kind: "window", title: "Windows", Icon: AppWindow },
] as const;

// Choose a display or a window to record.
export default function PickerPage() {
  const [targets, setTargets] = useState<Target[]>([]);
  const [thumbs, setThumbs] = useState<Record<string, string>>({});
  const [error, setError] = useState("");
  const load = useRef(0);
  const card = useRef<HTMLDivElement>(null);
  reportCardShape(card);

  const reload = useCallback(() => {
    const mine = ++load.current;
    setError("");
    setThumbs({});
    capturePickList().then(
      (list) => {
        if (mine === load.current) setTargets(readTargets(list));
      },
      () => {
        if (mine === load.current) setError("Could not list shareable content");
      },
    );
  }, []);
  useEffect(reload, [reload]);
  onEvent("picker:open", reload);
  onEvent("picker:thumb", (p) => {
    const id = str(field(p, "id"));
    const jpeg = str(field(p, "jpeg"));
    if (id && jpeg) setThumbs((now) => ({ ...now, [id]: jpeg }));
  });

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape") capturePickCancel().catch(() => {});
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, []);

  const pick = (id: string) => {
    capturePickSelect(id).catch((e: unknown) => {
      reload();
      const text = failureText(e, "");
      setError(text ? text + " — pick again" : "Pick failed — try again");
    });
  };

  return (
    <main className="glass-stage picker-stage">
      <div ref={card} className="glass-surface picker-card">
        <header className="picker-head">
          <h1 className="picker-title">Choose what to record</h1>
          <button
            type="button"
            className="picker-close"
            title="Cancel (Esc)"
            aria-label="Cancel"
            onClick={() => capturePickCancel().catch(() => {})}
          >
            <X size={16} aria-hidden="true" />
          </button>
        </header>
        <div className="picker-body">
          {GROUPS.map(({ kind, title, Icon }) => {
            const members = targets.filter((t) => t.kind === kind);
            if (members.length === 0) return null;
            return (
              <section key={kind} className="picker-group">
                <h2 className="picker-group-head">
                  <Icon size={14} aria-hidden="true" />
                  <span>{title}</span>
                  <span className="picker-count">({members.length})</span>
                </h2>
                <div className="picker-grid">
                  {members.map((t) => (
                    <button type="button" key={t.id} className="picker-item" onClick={() => pick(t.id)}>
                      <span className="picker-thumb">
                        {thumbs[t.id] ? (
                          <img src={"data:image/jpeg;base64," + thumbs[t.id]} alt="" />
                        ) : (
                          <span className="picker-placeholder" />
                        )}
                      </span>
                      <span className="picker-label">{t.label}</span>
                      {t.sub && <span className="picker-sub">{t.sub}</span>}
                    </button>
                  ))}
                </div>
              </section>
            );
          })}
          {targets.length === 0 && !error && <p className="picker-empty">Looking for shareable content…</p>}
          {error && <p className="picker-error">{error}</p>}
        </div>
      </div>
    </main>
  );
}
