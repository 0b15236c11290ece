import { ShieldAlert, X } from "lucide-react";
import { useEffect, useRef, useState } from "react";
import { alertCurrent, alertDismiss } from "../commands";
import { onEvent } from "../hooks/onEvent";
import { reportCardShape } from "../hooks/reportCardShape";
import { field, str } from "../lib/read";

export const ALERT_DISPLAY_MS = 6000;

type Alert = { message: string };
const readAlert = (v: unknown): Alert | null => (v && typeof v === "object" ? { message: str(field(v, "message")) } : null);

// One failure notice; it hides itself 6 s after the newest one arrived.
export default function AlertPage() {
  const [alert, setAlert] = useState<Alert | null>(null);
  const card = useRef<HTMLDivElement>(null);
  reportCardShape(card, alert !== null);

  useEffect(() => {
    alertCurrent().then((a) => {
      const record = readAlert(a);
      if (record) setAlert(record);
    }, () => {});
  }, []);
  onEvent("alert:show", (p) => setAlert(readAlert(p) ?? { message: "" }));

  useEffect(() => {
    if (!alert) return;
    const timer = setTimeout(() => alertDismiss().catch(() => {}), ALERT_DISPLAY_MS);
    return () => clearTimeout(timer);
  }, [alert]);

  if (!alert) return null;
  return (
    <main className="glass-stage alert-stage">
      <div ref={card} className="glass-surface alert-card" role="alert">
        <div className="alert-head">
          <ShieldAlert size={15} className="alert-icon" aria-hidden="true" />
          <span className="alert-title">Nelvo ran into a problem</span>
          <button
            type="button"
            className="round-icon shrink-0"
            title="Dismiss"
            aria-label="Dismiss"
            onClick={() => alertDismiss().catch(() => {})}
          >
            <X size={16} aria-hidden="true" />
          </button>
        </div>
        <p className="alert-message" title={alert.message}>
          {alert.message}
        </p>
      </div>
    </main>
  );
}
