import { type PointerEvent, useCallback, useEffect, useRef, useState } from "react";
import { writtenRegionCancel, writtenRegionCurrent, writtenRegionFinish, type Rect } from "../commands";
import { onEvent } from "../hooks/onEvent";
import { failureText, isObj, num, str } from "../lib/read";

type Capture = { id: number; jpegBase64: string };
type Point = { x: number; y: number };

const clamp = (v: number, max: number) => Math.min(Math.max(v, 0), max);

// The rectangle between two window points as fractions of the window.
export function rectFromPoints(a: Point, b: Point, width: number, height: number): Rect {
  const x1 = clamp(a.x, width), x2 = clamp(b.x, width);
  const y1 = clamp(a.y, height), y2 = clamp(b.y, height);
  return {
    x: Math.min(x1, x2) / width,
    y: Math.min(y1, y2) / height,
    width: Math.abs(x2 - x1) / width,
    height: Math.abs(y2 - y1) / height,
  };
}

const readCapture = (v: unknown): Capture | null => {
  if (!isObj(v)) return null;
  const id = num(v.id);
  return id === undefined ? null : { id, jpegBase64: str(v.jpegBase64) };
};

const DEFAULT_TIP = "拖动选择截图区域 · 松开鼠标完成 · Esc / 右键取消";

// Drag a rectangle over a frozen picture of the display.
export default function RegionPage() {
  const [capture, setCapture] = useState<Capture | null>(null);
  const [selection, setSelection] = useState<Rect | null>(null);
  const [tip, setTip] = useState("");
  const generation = useRef(0);
  const start = useRef<Point | null>(null);
  const submitted = useRef(false);
  const captureRef = useRef<Capture | null>(null);
  captureRef.current = capture;

  const load = useCallback(() => {
    const mine = ++generation.current;
    setCapture(null);
    start.current = null;
    setSelection(null);
    setTip("");
    submitted.current = false;
    writtenRegionCurrent().then(
      (c) => {
        if (mine === generation.current) setCapture(readCapture(c));
      },
      () => {
        if (mine === generation.current) setTip("无法读取画面，请按 Esc 取消后重试");
      },
    );
  }, []);
  useEffect(load, [load]);
  onEvent("written:region-open", load);

  const cancel = useCallback(() => {
    generation.current++;
    const pending = captureRef.current;
    start.current = null;
    setSelection(null);
    setCapture(null);
    writtenRegionCancel(pending?.id).catch(() => {});
  }, []);

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== "Escape") return;
      e.preventDefault();
      cancel();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [cancel]);

  const point = (e: PointerEvent) => ({ x: e.clientX, y: e.clientY });
  const rectTo = (e: PointerEvent) =>
    rectFromPoints(start.current!, point(e), window.innerWidth, window.innerHeight);

  const onDown = (e: PointerEvent<HTMLDivElement>) => {
    if (e.button !== 0 || !captureRef.current || submitted.current) return;
    start.current = point(e);
    setSelection(null);
    e.currentTarget.setPointerCapture?.(e.pointerId);
  };
  const onMove = (e: PointerEvent) => {
    if (start.current) setSelection(rectTo(e));
  };
  const onUp = (e: PointerEvent) => {
    if (!start.current) return;
    const rect = rectTo(e);
    start.current = null;
    const pending = captureRef.current;
    if (!pending || submitted.current) return;
    if (rect.width * window.innerWidth < 3 || rect.height * window.innerHeight < 3) return;
    setSelection(rect);
    submitted.current = true;
    const mine = generation.current;
    writtenRegionFinish(pending.id, rect).catch((error: unknown) => {
      if (mine !== generation.current) return;
      setTip(failureText(error, "选区处理失败，请重新截图"));
      submitted.current = false;
    });
  };

  return (
    <div
      className="ob-region"
      onPointerDown={onDown}
      onPointerMove={onMove}
      onPointerUp={onUp}
      onContextMenu={(e) => {
        e.preventDefault();
        cancel();
      }}
    >
      {capture && (
        <img
          className="ob-region-image"
          src={"data:image/jpeg;base64," + capture.jpegBase64}
          alt="待选择的屏幕画面"
          draggable={false}
        />
      )}
      <div className="ob-region-shade" />
      {selection && (
        <div
          className="ob-region-selection"
          style={{
            left: selection.x * 100 + "%",
            top: selection.y * 100 + "%",
            width: selection.width * 100 + "%",
            height: selection.height * 100 + "%",
          }}
        />
      )}
      <div className="ob-region-tip">{tip || DEFAULT_TIP}</div>
    </div>
  );
}
