import { useEffect, useState } from "react";
import { windowComposited } from "../bridge";
import { field } from "../lib/read";
import { onEvent } from "./onEvent";

// Whether the workspace can show the desktop through its card; taken as yes
// until the native side says otherwise.
export function trackCompositing(): boolean {
  const [composited, setComposited] = useState(true);
  useEffect(() => {
    let alive = true;
    windowComposited().then(
      (v) => {
        if (alive && typeof v === "boolean") setComposited(v);
      },
      () => {},
    );
    return () => {
      alive = false;
    };
  }, []);
  onEvent("compositing:changed", (p) => {
    const v = field(p, "composited");
    if (typeof v === "boolean") setComposited(v);
  });
  return composited;
}
