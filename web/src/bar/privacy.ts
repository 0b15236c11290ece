import { bool, num } from "../lib/read";

export type ProtectionState = "error" | "loading" | "unsupported" | "unverified" | "enabled" | "disabled";

// The window protection line shared by the bar and the preferences page.
export function protectionStatusLabel(status: unknown, readFailed: boolean): { state: ProtectionState; label: string } {
  if (readFailed) return { state: "error", label: "窗口保护状态读取失败" };
  if (!status || typeof status !== "object") return { state: "loading", label: "正在读取窗口保护状态…" };
  const s = status as Record<string, unknown>;
  if (!bool(s.capture_supported)) return { state: "unsupported", label: "当前系统不支持窗口保护" };
  if (!bool(s.capture_verified)) {
    const checked = num(s.capture_checked_windows) ?? 0;
    if (checked === 0) return { state: "unverified", label: "窗口保护尚未验证（未检测到可检查窗口）" };
    const failed = num(s.capture_failed_windows) ?? 0;
    return { state: "unverified", label: "窗口保护尚未验证（已检查 " + checked + " 个窗口，" + failed + " 个失败）" };
  }
  if (bool(s.capture_active)) return { state: "enabled", label: "窗口保护已开启" };
  return { state: "disabled", label: "窗口保护未开启" };
}

export const GUIDE_ROWS: [action: string, fallback: string, label: string][] = [
  ["toggle_click_through", "CmdOrCtrl+T", "切换鼠标穿透"],
  ["move_up", "CmdOrCtrl+Up", "向上移动窗口"],
  ["move_down", "CmdOrCtrl+Down", "向下移动窗口"],
  ["move_left", "CmdOrCtrl+Left", "向左移动窗口"],
  ["move_right", "CmdOrCtrl+Right", "向右移动窗口"],
  ["increase_transparency", "CmdOrCtrl+[", "增加透明度"],
  ["decrease_transparency", "CmdOrCtrl+]", "降低透明度"],
  ["confirm_quit", "CmdOrCtrl+Q", "连按两次退出"],
  ["recover_interaction", "Ctrl+Alt+Shift+R", "恢复鼠标交互"],
];
