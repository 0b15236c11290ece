import { format, isSameYear, isToday, isYesterday } from "date-fns";

// An answer's time: today the time alone, else the day before it.
export function answerTime(ts: number, now = new Date()): string {
  const d = new Date(ts * 1000);
  const time = format(d, "HH:mm");
  if (isToday(d) && isSameYear(d, now)) return time;
  if (isYesterday(d)) return "Yesterday · " + time;
  return format(d, isSameYear(d, now) ? "MMM d" : "MMM d, yyyy") + " · " + time;
}
