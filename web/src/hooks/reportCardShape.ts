import { type RefObject, useEffect } from "react";
import { windowSetCardShape, type CardBox } from "../bridge";

const px = (v: string) => {
  const n = parseFloat(v);
  return Number.isFinite(n) ? n : 0;
};

// The zoom that applies to the element: its own and its ancestors'.
function zoomOf(el: Element): number {
  let zoom = 1;
  for (let node: Element | null = el; node; node = node.parentElement) {
    const z = parseFloat(getComputedStyle(node).getPropertyValue("zoom"));
    if (Number.isFinite(z) && z > 0) zoom *= z;
  }
  return zoom;
}

// The engine's getBoundingClientRect leaves the element's zoom out or takes it
// in, by version: told once by a box of known size.
let zoomedRects: boolean | undefined;
function rectsIncludeZoom(): boolean {
  if (zoomedRects !== undefined) return zoomedRects;
  const probe = document.createElement("div");
  probe.style.cssText = "position:absolute;visibility:hidden;width:100px;height:1px;zoom:2";
  document.body.appendChild(probe);
  const width = probe.getBoundingClientRect().width;
  probe.remove();
  if (width > 0) zoomedRects = width > 150;
  return width > 150;
}

// The card's box in the viewport's CSS pixels, its zoom included.
export function cardBox(el: HTMLElement): CardBox {
  const rect = el.getBoundingClientRect();
  const zoom = zoomOf(el);
  const scale = rectsIncludeZoom() ? 1 : zoom;
  const radius = px(getComputedStyle(el).borderTopLeftRadius) * zoom;
  return { x: rect.left * scale, y: rect.top * scale, width: rect.width * scale, height: rect.height * scale, radius };
}

// The theme's --surface as #rrggbb, drawn once on a canvas (the engine keeps
// oklch as it is written); undefined where there is no canvas.
function surfaceColour(): string | undefined {
  const value = getComputedStyle(document.documentElement).getPropertyValue("--surface").trim();
  if (!value) return undefined;
  let ctx: CanvasRenderingContext2D | null = null;
  try {
    const canvas = document.createElement("canvas");
    canvas.width = canvas.height = 1;
    ctx = canvas.getContext("2d", { willReadFrequently: true });
  } catch {
    return undefined;
  }
  if (!ctx) return undefined;
  ctx.fillStyle = "#000";
  ctx.fillStyle = value;
  ctx.fillRect(0, 0, 1, 1);
  const [r, g, b] = ctx.getImageData(0, 0, 1, 1).data;
  return "#" + [r, g, b].map((c) => c.toString(16).padStart(2, "0")).join("");
}

const same = (a: CardBox | null, b: CardBox | null) =>
  a === b ||
  (!!a && !!b && a.x === b.x && a.y === b.y && a.width === b.width && a.height === b.height && a.radius === b.radius);

// Tells the native side where the card is, so that a window which cannot show
// the desktop through its transparent stage takes the card's shape: at most
// once per animation frame, and only what changed. With no card shown
// (`shown` false) the window shows nothing.
export function reportCardShape(card: RefObject<HTMLElement | null>, shown = true) {
  useEffect(() => {
    let frame: number | undefined;
    let sentBox: CardBox | null | undefined;
    let sentSurface: string | undefined;
    let surface = surfaceColour();
    const send = () => {
      frame = undefined;
      const el = shown ? card.current : null;
      const box = el ? cardBox(el) : { x: 0, y: 0, width: 0, height: 0, radius: 0 };
      if (sentBox !== undefined && same(sentBox, box) && surface === sentSurface) return;
      sentBox = box;
      sentSurface = surface;
      windowSetCardShape(box, surface).catch(() => {});
    };
    const schedule = () => {
      if (frame === undefined) frame = requestAnimationFrame(send);
    };
    const sizes = typeof ResizeObserver === "undefined" ? null : new ResizeObserver(schedule);
    if (shown && card.current) sizes?.observe(card.current);
    // A theme change recolours the card; a class or zoom of its own rounds
    // it another way; a window's resize can move it.
    const theme = new MutationObserver(() => {
      surface = surfaceColour();
      schedule();
    });
    theme.observe(document.documentElement, { attributes: true });
    const own = new MutationObserver(schedule);
    if (shown && card.current) own.observe(card.current, { attributes: true, attributeFilter: ["class", "style"] });
    window.addEventListener("resize", schedule);
    schedule();
    return () => {
      sizes?.disconnect();
      theme.disconnect();
      own.disconnect();
      window.removeEventListener("resize", schedule);
      if (frame !== undefined) cancelAnimationFrame(frame);
    };
  }, [card, shown]);
}
