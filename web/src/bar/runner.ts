import { failureText } from "../lib/read";
import type { Mode } from "./written";

export type Valid = () => boolean;

// One user action at a time; a reset of a mode invalidates that mode's running action.
export class ActionRunner {
  epochs: Record<Mode, number> = { written: 0, interview: 0 };
  running: Promise<void> | null = null;
  resetting = false;

  constructor(
    private readonly mode: () => Mode,
    private readonly setBusy: (busy: boolean) => void,
    private readonly setError: (text: string) => void,
  ) {}

  validity(mode: Mode): Valid {
    const epoch = this.epochs[mode];
    return () => this.epochs[mode] === epoch;
  }

  run(action: (valid: Valid, mode: Mode) => Promise<void>): Promise<void> | undefined {
    if (this.running || this.resetting) return undefined;
    const mode = this.mode();
    const valid = this.validity(mode);
    this.setBusy(true);
    this.setError("");
    const done = (async () => {
      try {
        await action(valid, mode);
      } catch (error) {
        if (valid()) this.setError(failureText(error, "操作失败，请重试"));
      } finally {
        this.running = null;
        if (!this.resetting) this.setBusy(false);
      }
    })();
    this.running = done;
    return done;
  }

  // Resets `mode`: `clear` empties its lists at once, `end` ends its native work;
  // `end` runs again once a running action has finished.
  async reset(mode: Mode, clear: () => void, end: () => Promise<void>, after: () => void): Promise<void> {
    if (this.resetting) return;
    this.resetting = true;
    this.setBusy(true);
    this.setError("");
    this.epochs[mode]++;
    const running = this.running;
    try {
      clear();
      await end();
      if (running) {
        await running;
        await end();
      }
      after();
    } catch (error) {
      this.setError(failureText(error, "重置失败，请重试"));
    } finally {
      this.resetting = false;
      this.setBusy(false);
    }
  }
}
