// Global hotkey actions, chords recorded from key events, and the matching of
// stored accelerator texts against a key event.

export const HOTKEY_ACTIONS: [id: string, label: string, description: string][] = [
  ["bring_to_front", "唤起悬浮工作区", "显示并聚焦当前悬浮工作区。"],
  ["recover_interaction", "恢复鼠标交互", "关闭助手窗口的鼠标穿透，并显示、聚焦助手。"],
  ["start_listen", "开始面试听音", "开始系统声音转写。"],
  ["toggle_click_through", "切换鼠标穿透", "让鼠标点击通过助手窗口。"],
  ["increase_transparency", "增加透明度", "逐步变透明，最低透明度进入无背景模式。"],
  ["decrease_transparency", "降低透明度", "逐步恢复不透明并恢复窗口背景。"],
  ["move_up", "向上移动", "移动悬浮工作区，不切换前台焦点。"],
  ["move_down", "向下移动", "移动悬浮工作区，不切换前台焦点。"],
  ["move_left", "向左移动", "移动悬浮工作区，不切换前台焦点。"],
  ["move_right", "向右移动", "移动悬浮工作区，不切换前台焦点。"],
  ["confirm_quit", "连续按两次退出", "2 秒内按两次退出；按住按键不会直接退出。"],
  ["written_capture", "全屏截图", "截取当前显示器；笔试与面试模式共用。"],
  ["written_region", "冻结屏幕选区截图", "冻结当前画面，再拖动选择区域。"],
  ["written_generate", "解答当前内容", "按当前工作区提交问题。"],
  ["written_regenerate", "使用当前截图重新解答", "以当前截图开始新一轮解答。"],
  ["written_reset", "重置当前会话", "2 秒内连续按两次；保留历史记录。"],
  ["written_model", "切换模型", "切换可用的回答模型。"],
  ["written_language", "切换编程语言", "循环切换语言。"],
  ["workspace_visibility", "显示 / 隐藏工作区", "隐藏窗口，保留当前截图和回答。"],
  ["workspace_scroll_up", "向上滚动答案", "鼠标穿透开启时仍可使用。"],
  ["workspace_scroll_down", "向下滚动答案", "鼠标穿透开启时仍可使用。"],
  ["workspace_zoom_out", "缩小界面", "降低工作区界面缩放比例。"],
  ["workspace_zoom_reset", "还原界面缩放", "恢复默认缩放比例。"],
  ["workspace_zoom_in", "放大界面", "提高工作区界面缩放比例。"],
  ["listen_microphone", "开启 / 关闭听音", "关闭听音后保留当前会话。"],
];

// Ids that older configurations may still hold.
const OLD_LABELS: Record<string, string> = {
  toggle_capture: "切换屏幕录制",
  show_history: "显示历史记录",
  toggle_lock: "锁定悬浮窗位置",
};

export function hotkeyActionLabel(id: string): string {
  const row = HOTKEY_ACTIONS.find(([action]) => action === id);
  if (row) return row[1];
  return Object.hasOwn(OLD_LABELS, id) ? OLD_LABELS[id] : "其他快捷键";
}

// The native refusal names the other action by id; the user knows it by its label.
// From a string, so the built script stays ASCII (regular expressions keep their characters).
const CONFLICT = new RegExp("(该组合已分配给「)([^」]*)(」)");
export function rewriteConflictMessage(text: string): string {
  return text.replace(CONFLICT, (_m, open: string, id: string, close: string) => open + hotkeyActionLabel(id) + close);
}

// The parts of a key event that a chord is made of.
export type KeyChord = {
  key: string;
  code: string;
  metaKey: boolean;
  ctrlKey: boolean;
  altKey: boolean;
  shiftKey: boolean;
  getModifierState?: (name: string) => boolean;
};

// The Windows key is Super here; some engines report it only as a modifier state.
export function superHeld(e: KeyChord): boolean {
  if (e.metaKey) return true;
  const state = e.getModifierState;
  if (!state) return false;
  return ["Meta", "OS", "Super"].some((name) => {
    try {
      return state.call(e, name) === true;
    } catch {
      return false;
    }
  });
}

const SUPER_KEYS = new Set(["Meta", "Super", "Hyper", "OS"]);
export const isSuperKey = (e: Pick<KeyChord, "key" | "code">) =>
  SUPER_KEYS.has(e.key) || /^(Meta|OS)(Left|Right)$/.test(e.code);

// Which Super keys are down. Some engines (WebKitGTK on X11) report Super in
// no modifier state of the following key events, only as its own key-down and key-up.
export class SuperKeys {
  private down = new Set<string>();
  track(e: KeyboardEvent): void {
    if (!isSuperKey(e)) return;
    const id = e.code || e.key;
    if (e.type === "keydown") this.down.add(id);
    else if (e.type === "keyup") this.down.delete(id);
  }
  clear(): void {
    this.down.clear();
  }
  get held(): boolean {
    return this.down.size > 0;
  }
}

const MODIFIER_KEYS = new Set(["Meta", "Super", "Hyper", "OS", "Control", "Alt", "AltGraph", "Shift", "CapsLock", "Fn"]);
export const isModifierKey = (key: string) => MODIFIER_KEYS.has(key);

const PUNCTUATION: Record<string, string> = {
  Slash: "/",
  BracketLeft: "[",
  BracketRight: "]",
  Backslash: "\\",
  Backquote: "`",
  Comma: ",",
  Period: ".",
  Minus: "-",
  Equal: "=",
  Semicolon: ";",
  Quote: "'",
};
const ARROWS: Record<string, string> = { ArrowUp: "Up", ArrowDown: "Down", ArrowLeft: "Left", ArrowRight: "Right" };
const SAME_WORD = new Set(["Enter", "Tab", "Backspace", "Delete"]);
const FUNCTION_KEY = /^F\d{1,2}$/;

// The key's name in a recorded accelerator, from the physical key first; null when unsupported.
export function keyNameForCapture(code: string, key: string): string | null {
  let m: RegExpExecArray | null;
  if ((m = /^Key([A-Z])$/.exec(code))) return m[1];
  if ((m = /^Digit([0-9])$/.exec(code))) return m[1];
  if (SAME_WORD.has(code)) return code;
  if (Object.hasOwn(ARROWS, code)) return ARROWS[code];
  if (code === "Space") return "Space";
  if (Object.hasOwn(PUNCTUATION, code)) return PUNCTUATION[code];
  if (FUNCTION_KEY.test(code)) return code;
  if (SAME_WORD.has(key)) return key;
  if (Object.hasOwn(ARROWS, key)) return ARROWS[key];
  if (key === "Space" || key === " ") return "Space";
  if (FUNCTION_KEY.test(key)) return key;
  if (Array.from(key).length === 1) return key.toUpperCase() === key.toLowerCase() ? key : key.toUpperCase();
  return null;
}

export type Modifiers = { cmd: boolean; ctrl: boolean; alt: boolean; shift: boolean };

export const chordModifiers = (e: KeyChord, superDown = false): Modifiers => ({
  cmd: superDown || superHeld(e),
  ctrl: e.ctrlKey,
  alt: e.altKey,
  shift: e.shiftKey,
});

export function acceleratorText(m: Modifiers, name: string): string {
  const parts: string[] = [];
  if (m.cmd) parts.push("Cmd");
  if (m.ctrl) parts.push("Ctrl");
  if (m.alt) parts.push("Alt");
  if (m.shift) parts.push("Shift");
  parts.push(name);
  return parts.join("+");
}

const KEY_WORDS: Record<string, string> = {
  arrowup: "arrowup",
  up: "arrowup",
  arrowdown: "arrowdown",
  down: "arrowdown",
  arrowleft: "arrowleft",
  left: "arrowleft",
  arrowright: "arrowright",
  right: "arrowright",
  enter: "enter",
  return: "enter",
  space: "space",
  spacebar: "space",
  " ": "space",
  tab: "tab",
  backspace: "backspace",
  delete: "delete",
  escape: "escape",
  esc: "escape",
  slash: "/",
  bracketleft: "[",
  bracketright: "]",
  backslash: "\\",
  backquote: "`",
  comma: ",",
  period: ".",
  minus: "-",
  equal: "=",
  semicolon: ";",
  quote: "'",
};

// One key name of an accelerator or a key event, in lower case; null when it means nothing.
export function normalisedKey(part: string): string | null {
  const lower = part.toLowerCase();
  if (Object.hasOwn(KEY_WORDS, lower)) return KEY_WORDS[lower];
  let m: RegExpExecArray | null;
  if ((m = /^key([a-z])$/.exec(lower))) return m[1];
  if ((m = /^digit([0-9])$/.exec(lower))) return m[1];
  if ((m = /^f(\d{1,2})$/.exec(lower)) && Number(m[1]) >= 1 && Number(m[1]) <= 24) return lower;
  if (Array.from(part).length === 1) return lower;
  return null;
}

const MODIFIER_WORDS: Record<string, keyof Modifiers> = {
  cmd: "cmd",
  command: "cmd",
  meta: "cmd",
  super: "cmd",
  ctrl: "ctrl",
  control: "ctrl",
  cmdorctrl: "ctrl",
  alt: "alt",
  option: "alt",
  shift: "shift",
};

export function parseAccelerator(text: string): (Modifiers & { key: string }) | null {
  const parts = text.split("+").map((p) => p.trim());
  const m: Modifiers = { cmd: false, ctrl: false, alt: false, shift: false };
  let key: string | null = null;
  for (const part of parts) {
    if (part === "") return null;
    const modifier = MODIFIER_WORDS[part.toLowerCase()];
    if (modifier && Object.hasOwn(MODIFIER_WORDS, part.toLowerCase())) {
      m[modifier] = true;
      continue;
    }
    const named = normalisedKey(part);
    if (named === null || key !== null) return null;
    key = named;
  }
  return key === null ? null : { ...m, key };
}

export function matchesAccelerator(e: KeyChord, text: string, superDown = false): boolean {
  const want = parseAccelerator(text);
  if (!want) return false;
  const key = normalisedKey(e.code) ?? normalisedKey(e.key);
  const m = chordModifiers(e, superDown);
  return m.cmd === want.cmd && m.ctrl === want.ctrl && m.alt === want.alt && m.shift === want.shift && key === want.key;
}

// Side buttons.
export const SIDE_BUTTONS: [id: "xbutton1" | "xbutton2", name: string][] = [
  ["xbutton1", "XBUTTON1 · 侧键 1"],
  ["xbutton2", "XBUTTON2 · 侧键 2"],
];
export const sideButtonName = (id: string) => SIDE_BUTTONS.find(([b]) => b === id)?.[1] ?? id;
