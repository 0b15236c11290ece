// What `react-dom/client` names in the Preact build (vite.config.ts): Preact's
// roots, with effects scheduled as React schedules them. Preact runs effects
// after the next frame (or a timeout), and a page in an unmapped window draws
// no frames: the signed-in start's pages are hidden while they work.
import { options } from "preact";

const channel = new MessageChannel();
const queued: (() => void)[] = [];
channel.port1.onmessage = () => {
  for (const run of queued.splice(0)) run();
};
// Under Node (the page tests) the port must not hold the process open.
(channel.port1 as { unref?: () => void }).unref?.();
options.requestAnimationFrame = (run) => {
  if (queued.push(run) === 1) channel.port2.postMessage(null);
};

export { createRoot, hydrateRoot } from "preact/compat/client";
