import { Fragment } from "react";

const isMac = () => typeof navigator !== "undefined" && /mac/i.test(navigator.userAgent);

const LABELS: Record<string, [string, string]> = {
  Cmd: ["Win", "⌘"],
  Command: ["Win", "⌘"],
  Super: ["Win", "⌘"],
  Win: ["Win", "⌘"],
  Windows: ["Win", "⌘"],
  CmdOrCtrl: ["Ctrl", "⌘"],
  Ctrl: ["Ctrl", "⌃"],
  Control: ["Ctrl", "⌃"],
  Shift: ["Shift", "⇧"],
  Alt: ["Alt", "⌥"],
  Option: ["Alt", "⌥"],
  Enter: ["Enter", "⏎"],
  Return: ["Enter", "⏎"],
  Up: ["Up", "↑"],
  Down: ["Down", "↓"],
  Left: ["Left", "←"],
  Right: ["Right", "→"],
  Slash: ["/", "/"],
  Comma: [",", ","],
  Space: ["Space", "Space"],
};

// The key labels of an accelerator ("CmdOrCtrl+Shift+L") for this system.
export function formatAccelerator(accelerator: string): string[] {
  const mac = isMac();
  return accelerator
    .split("+")
    .map((t) => t.trim())
    .filter((t) => t !== "")
    .map((t) => (Object.hasOwn(LABELS, t) ? LABELS[t][mac ? 1 : 0] : t));
}

export const modifierLabels = (): string[] => (isMac() ? ["⌘", "⌃", "⌥", "⇧"] : ["Ctrl", "Alt", "Shift", "Win"]);

export const keycapClass = "keycap";

export function KeyCaps({ accelerator }: { accelerator: string }) {
  const labels = formatAccelerator(accelerator);
  return (
    <span className="keycaps" role="group" aria-label={accelerator || "未设置"}>
      {labels.length === 0 ? (
        <kbd className={keycapClass}>未设置</kbd>
      ) : (
        labels.map((label, i) => (
          <Fragment key={i}>
            {i > 0 && <span aria-hidden="true">+</span>}
            <kbd className={keycapClass}>{label}</kbd>
          </Fragment>
        ))
      )}
    </span>
  );
}
