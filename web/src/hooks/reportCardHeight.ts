import { type RefObject, useEffect, useState } from "react";
import { windowAdjustHeight } from "../commands";

export type CardHeightMode = "fit-content" | "grow-only";

export const CARD_CLOSED_HEIGHT = 66;
const STEP = 4;
const INTERVAL_MS = 150;

// The height to ask for, or null when the last one sent is close enough.
export function nextCardHeight(content: number, available: number, last: number, mode: CardHeightMode): number | null {
  let target = Math.max(content, 0.3 * available);
  if (mode === "grow-only") target = Math.max(target, last);
  target = Math.min(target, 0.6 * available);
  return Math.abs(target - last) <= STEP ? null : target;
}

const px = (v: string) => {
  const n = parseFloat(v);
  return Number.isFinite(n) ? n : 0;
};

// The content height of the card: the scroll area counts at its full content height.
export function measureCardContent(container: HTMLElement, paddingBox: HTMLElement | null): number {
  let content = container.scrollHeight;
  const scroll = container.querySelector<HTMLElement>("[data-card-scroll]");
  const inner = container.querySelector<HTMLElement>("[data-card-content]");
  if (scroll && inner) {
    const s = getComputedStyle(scroll);
    content = container.scrollHeight - scroll.clientHeight + px(s.paddingTop) + px(s.paddingBottom) + inner.offsetHeight;
  }
  if (paddingBox) {
    const p = getComputedStyle(paddingBox);
    content += px(p.paddingTop) + px(p.paddingBottom);
  }
  return Math.ceil(content);
}

// Asks the native side for the bar window height its open card needs.
export function reportCardHeight(
  container: RefObject<HTMLElement | null>,
  paddingBox: RefObject<HTMLElement | null>,
  mode: CardHeightMode = "fit-content",
) {
  const [cardOpen, setCardOpen] = useState(() => window.innerHeight > CARD_CLOSED_HEIGHT);

  useEffect(() => {
    const onResize = () => {
      if (window.innerHeight > 0) setCardOpen(window.innerHeight > CARD_CLOSED_HEIGHT);
    };
    window.addEventListener("resize", onResize);
    return () => window.removeEventListener("resize", onResize);
  }, []);

  useEffect(() => {
    const el = container.current;
    if (!cardOpen || !el) return;
    let last = -1;
    let lastSentAt = -Infinity;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const measure = () => {
      const available = window.screen?.availHeight ?? 0;
      if (window.innerHeight <= 0 || available <= 0) return;
      const target = nextCardHeight(measureCardContent(el, paddingBox.current), available, last, mode);
      if (target === null) return;
      const now = performance.now();
      if (now - lastSentAt >= INTERVAL_MS) {
        last = target;
        lastSentAt = now;
        windowAdjustHeight(target).catch(() => {});
      } else if (timer === undefined) {
        timer = setTimeout(() => {
          timer = undefined;
          measure();
        }, INTERVAL_MS - (now - lastSentAt));
      }
    };
    const sizes = typeof ResizeObserver === "undefined" ? null : new ResizeObserver(measure);
    const watchSizes = () => {
      if (!sizes) return;
      sizes.disconnect();
      sizes.observe(el);
      for (const child of Array.from(el.children)) sizes.observe(child);
      const inner = el.querySelector("[data-card-content]");
      if (inner) sizes.observe(inner);
    };
    watchSizes();
    const tree = new MutationObserver(() => {
      watchSizes();
      measure();
    });
    tree.observe(el, { childList: true, subtree: true, characterData: true });
    window.addEventListener("resize", measure);
    measure();
    return () => {
      sizes?.disconnect();
      tree.disconnect();
      window.removeEventListener("resize", measure);
      if (timer !== undefined) clearTimeout(timer);
    };
  }, [cardOpen, container, paddingBox, mode]);

  return { cardOpen };
}
