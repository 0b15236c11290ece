import { useEffect, useLayoutEffect, useRef } from "react";
import { subscribeEvent } from "../bridge";

// Subscribes a component to an event for as long as it is mounted. The newest
// handler always receives the delivery, without subscribing again.
export function onEvent<T = unknown>(event: string, handler: (payload: T) => void): void {
  const slot = useRef(handler);
  useLayoutEffect(() => {
    slot.current = handler;
  });
  useEffect(() => {
    let retired = false;
    let pending: Promise<() => void>;
    try {
      pending = subscribeEvent<T>(event, (payload) => {
        if (!retired) slot.current(payload);
      });
    } catch {
      return;
    }
    pending.catch(() => {});
    return () => {
      retired = true;
      pending.then(
        (stop) => {
          try {
            stop();
          } catch {
            /* ignored */
          }
        },
        () => {},
      );
    };
  }, [event]);
}
