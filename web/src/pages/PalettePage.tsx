import { WandSparkles } from "lucide-react";
import { useCallback, useEffect, useLayoutEffect, useRef, useState } from "react";
import { presetsList, presetsPaletteClose, presetsPaletteHeight, presetsPaletteSelect } from "../commands";
import { onEvent } from "../hooks/onEvent";
import { reportCardShape } from "../hooks/reportCardShape";
import { arr, field, isObj, str } from "../lib/read";

export type Preset = { id: string; name: string; text: string };

export const presetSlug = (name: string) =>
  name
    .toLowerCase()
    .replace(/[^a-z0-9]+/g, "-")
    .replace(/^-+|-+$/g, "");

export function visiblePresets(presets: Preset[], query: string): Preset[] {
  const filter = query.trim().toLowerCase();
  if (!filter) return presets;
  return presets.filter((p) => p.name.toLowerCase().includes(filter) || presetSlug(p.name).includes(filter));
}

// The selection after a key, or undefined for keys the palette does not move on.
export function moveSelection(key: string, selection: number, count: number): number | undefined {
  switch (key) {
    case "ArrowDown":
      return count ? (selection + 1 + count) % count : 0;
    case "ArrowUp":
      return count ? (selection - 1 + count) % count : 0;
    case "Home":
      return 0;
    case "End":
      return count ? count - 1 : 0;
    default:
      return undefined;
  }
}

const HANDLED = new Set(["Escape", "ArrowDown", "ArrowUp", "Home", "End", "Enter", "Tab"]);

const readPresets = (v: unknown): Preset[] =>
  arr(v)
    .filter(isObj)
    .map((p) => ({ id: str(p.id), name: str(p.name), text: str(p.text) }))
    .filter((p) => p.id !== "");

const px = (v: string) => {
  const n = parseFloat(v);
  return Number.isFinite(n) ? n : 0;
};

export default function PalettePage() {
  const [presets, setPresets] = useState<Preset[]>([]);
  const [query, setQuery] = useState("");
  const [selection, setSelection] = useState(0);
  const stage = useRef<HTMLElement>(null);
  const card = useRef<HTMLDivElement>(null);
  const list = useRef<HTMLDivElement>(null);
  reportCardShape(card);

  const visible = visiblePresets(presets, query);
  const shown = visible.length === 0 ? 0 : Math.min(selection, visible.length - 1);
  const filter = query.trim().toLowerCase();

  const reset = useCallback((q: string) => {
    setSelection(0);
    setQuery(q);
    presetsList().then((p) => setPresets(readPresets(p)), () => {});
  }, []);
  useEffect(() => reset(""), [reset]);
  onEvent("palette:open", (p) => reset(str(field(p, "query"))));
  onEvent("palette:query", (p) => {
    setQuery(str(field(p, "query")));
    setSelection(0);
  });

  const state = useRef({ visible, shown });
  state.current = { visible, shown };
  const handleKey = useCallback((key: string) => {
    const { visible, shown } = state.current;
    if (key === "Escape") {
      presetsPaletteClose().catch(() => {});
    } else if (key === "Enter" || key === "Tab") {
      const preset = visible[shown];
      if (preset) presetsPaletteSelect(preset.id).catch(() => {});
    } else {
      const next = moveSelection(key, shown, visible.length);
      if (next !== undefined) setSelection(next);
    }
  }, []);
  onEvent("palette:key", (p) => {
    const key = str(field(p, "key"));
    if (HANDLED.has(key)) handleKey(key);
  });

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.isComposing || e.keyCode === 229 || !HANDLED.has(e.key)) return;
      e.preventDefault();
      handleKey(e.key);
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [handleKey]);

  useLayoutEffect(() => {
    list.current?.querySelector<HTMLElement>(`[data-index="${shown}"]`)?.scrollIntoView?.({ block: "nearest" });
  }, [shown, visible.length]);

  useEffect(() => {
    const report = () => {
      const l = list.current;
      const c = card.current;
      if (!l || !c) return;
      const s = stage.current ? getComputedStyle(stage.current) : null;
      const padding = s ? px(s.paddingTop) + px(s.paddingBottom) : 0;
      presetsPaletteHeight(l.scrollHeight + (c.offsetHeight - l.clientHeight) + padding).catch(() => {});
    };
    report();
    if (typeof ResizeObserver === "undefined") return;
    const observer = new ResizeObserver(report);
    if (card.current) observer.observe(card.current);
    if (list.current?.firstElementChild) observer.observe(list.current.firstElementChild);
    return () => observer.disconnect();
  }, []);

  return (
    <main ref={stage} className="glass-stage palette-stage">
      <div ref={card} className="glass-surface palette-card">
        <div className="palette-head">
          <WandSparkles size={14} aria-hidden="true" />
          <span>Presets</span>
          {filter && <span className="palette-filter">/{filter}</span>}
        </div>
        <div ref={list} className="palette-list" role="listbox" aria-label="Presets">
          <div>
            {visible.length === 0 ? (
              <p className="palette-empty">
                {presets.length === 0 ? "No presets yet." : "No match for “" + filter + "”."}
              </p>
            ) : (
              visible.map((p, i) => (
                <button
                  type="button"
                  key={p.id}
                  data-index={i}
                  role="option"
                  aria-selected={i === shown}
                  className={"palette-item" + (i === shown ? " is-selected" : "")}
                  title={p.text}
                  onMouseEnter={() => setSelection(i)}
                  onClick={() => presetsPaletteSelect(p.id).catch(() => {})}
                >
                  <span className="palette-name">{p.name}</span>
                  <span className="palette-slug">/{presetSlug(p.name)}</span>
                </button>
              ))
            )}
          </div>
        </div>
      </div>
    </main>
  );
}
