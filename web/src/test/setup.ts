// jsdom's elements lack the pointer-event handler properties that WebKit's
// have; a renderer that takes an event's name from them (Preact's) would
// otherwise listen for "PointerDown" instead of "pointerdown".
for (const type of ["pointerdown", "pointermove", "pointerup", "pointercancel", "pointerover", "pointerout", "pointerenter", "pointerleave", "gotpointercapture", "lostpointercapture"]) {
  if (!(`on${type}` in HTMLElement.prototype))
    Object.defineProperty(HTMLElement.prototype, `on${type}`, { value: null, writable: true, configurable: true });
}
