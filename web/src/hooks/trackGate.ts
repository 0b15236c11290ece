import { useCallback, useEffect, useRef, useState } from "react";
import { showAlert } from "../bridge";
import { configGet, permissionsRequestScreen, permissionsStatus, windowSetChatOpen } from "../commands";
import { at, bool, field, str } from "../lib/read";
import { onEvent } from "./onEvent";

export type Gate = "main" | "needs_permission";

const gateOf = (status: unknown, onboardingDone: unknown): Gate =>
  bool(field(status, "screen")) && bool(onboardingDone) && bool(field(status, "authenticated"))
    ? "main"
    : "needs_permission";

// The workspace gate as the bar page sees it.
export function trackGate() {
  const [gate, setGate] = useState<Gate | undefined>(undefined);
  const [bootError, setBootError] = useState(false);
  const [busy, setBusy] = useState(false);
  const busyRef = useRef(false);

  const bootstrap = useCallback(async () => {
    try {
      const [status, config] = await Promise.all([permissionsStatus(), configGet()]);
      setGate(gateOf(status, at(config, "app.onboarding_done")));
      setBootError(false);
    } catch (error) {
      setBootError(true);
      throw error;
    }
  }, []);

  useEffect(() => {
    bootstrap().catch(() => {});
  }, [bootstrap]);

  onEvent("app:state", (p) => {
    const g = str(field(p, "gate"));
    if (g === "main" || g === "needs_permission") setGate(g);
  });
  onEvent("config:changed", (config) => {
    permissionsStatus()
      .then((status) => setGate(gateOf(status, at(config, "app.onboarding_done"))))
      .catch(() => {});
  });
  onEvent("capture:permission-needed", () => {
    windowSetChatOpen(false).catch(() => {});
    setGate("needs_permission");
  });

  const grantScreen = useCallback(async () => {
    if (busyRef.current) return;
    busyRef.current = true;
    setBusy(true);
    try {
      await permissionsRequestScreen();
      await bootstrap();
    } catch {
      showAlert("Permission request failed");
    } finally {
      busyRef.current = false;
      setBusy(false);
    }
  }, [bootstrap]);

  const setBusyFlag = useCallback((on: boolean) => {
    busyRef.current = on;
    setBusy(on);
  }, []);

  return { gate, bootError, busy, setBusy: setBusyFlag, bootstrap, grantScreen };
}
