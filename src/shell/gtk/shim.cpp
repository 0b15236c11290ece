#include "shell/gtk/shim.hpp"

#include "shell/gtk/bridge_messages.hpp"
#include "shell/gtk/gtk_shell.hpp"

namespace nelvo::shell::gtk {
namespace {

// %KEY%, %SCHEME% and %POST% are replaced per launch.
constexpr std::string_view kShim = R"js((() => {
  if (location.protocol !== "%SCHEME%:" || window.__ORLENDO__) return;
  const KEY = "%KEY%";
  // The web process's bridge function, out of the page's reach from here on.
  const post = window.%POST%;
  delete window.%POST%;
  const listeners = new Map();

  function toBase64(bytes) {
    let text = "";
    for (let i = 0; i < bytes.length; i += 0x8000) text += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
    return btoa(text);
  }

  function invoke(cmd, args) {
    let body = { key: KEY, cmd: String(cmd), args: args ?? {} };
    if (args instanceof ArrayBuffer || ArrayBuffer.isView(args)) {
      const bytes = args instanceof ArrayBuffer ? new Uint8Array(args)
        : new Uint8Array(args.buffer, args.byteOffset, args.byteLength);
      body = { key: KEY, cmd: String(cmd), args: null, bytes: toBase64(bytes) };
    }
    // Both ways as JSON text: the engine's own object passing does not keep key order.
    let text;
    try {
      text = JSON.stringify(body);
    } catch (error) {
      return Promise.reject(String(error));
    }
    if (typeof post !== "function") return Promise.reject("the page bridge is not loaded");
    return new Promise((resolve) => post(text, resolve)).then((answer) => {
      const reply = JSON.parse(answer);
      return reply.ok ? reply.value : Promise.reject(reply.error);
    });
  }

  function listen(event, handler) {
    let set = listeners.get(event);
    if (!set) listeners.set(event, (set = new Set()));
    const entry = (payload) => handler(payload);
    set.add(entry);
    return Promise.resolve(() => set.delete(entry));
  }

  function once(event, handler) {
    let stop = () => {};
    const p = listen(event, (payload) => { stop(); handler(payload); });
    p.then((s) => { stop = s; });
    return p;
  }

  const emit = (event, payload) => invoke("event:emit", { event, payload: payload ?? null });
  const emitTo = (label, event, payload) => invoke("event:emit_to", { label, event, payload: payload ?? null });

  function dispatch(event, payload) {
    for (const handler of [...(listeners.get(event) ?? [])]) {
      try { handler(payload); } catch (error) { console.error(error); }
    }
  }

  Object.defineProperty(window, "__ORLENDO__", { value: Object.freeze({ invoke, listen, once, emit, emitTo }) });
  Object.defineProperty(window, "__ORLENDO_INTERNAL__", { value: Object.freeze({ dispatch }) });

  // Drag areas: "deep" makes every descendant a handle, the plain marker only the element.
  // The window moves once a press is dragged a few pixels; a plain click (on a
  // button inside a handle, say) stays a click and leaves the window where it is.
  let press = null;
  document.addEventListener("mousedown", (e) => {
    press = null;
    if (e.button !== 0 || !(e.target instanceof Element)) return;
    const area = e.target.closest("[data-orlendo-drag-region]");
    if (!area) return;
    if (area.getAttribute("data-orlendo-drag-region") !== "deep" && area !== e.target) return;
    if (e.detail === 2) {
      invoke("window:toggle_maximize_on_double_click", {}).catch(() => {});
      return;
    }
    press = { x: e.screenX, y: e.screenY };
  });
  document.addEventListener("mousemove", (e) => {
    if (!press) return;
    if ((e.buttons & 1) === 0) {
      press = null;
      return;
    }
    if (Math.abs(e.screenX - press.x) + Math.abs(e.screenY - press.y) < 4) return;
    press = null;
    invoke("window:start_dragging", {}).catch(() => {});
  });
  document.addEventListener("mouseup", () => {
    press = null;
  });

  // Links meant for another window go to the system's handler.
  window.addEventListener("click", (e) => {
    if (e.defaultPrevented || e.button !== 0 || e.metaKey || e.altKey || !(e.target instanceof Element)) return;
    const link = e.target.closest("a[href]");
    if (!link || !(link.target === "_blank" || e.ctrlKey || e.shiftKey)) return;
    const url = link.href;
    if (!/^(https?|mailto|tel):/.test(url)) return;
    e.preventDefault();
    invoke("opener:open_url", { url }).catch((error) => console.error(error));
  });
})();)js";

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

}  // namespace

std::string page_shim(std::string_view key) {
  std::string text(kShim);
  replace_all(text, "%KEY%", key);
  replace_all(text, "%SCHEME%", kPageScheme);
  replace_all(text, "%POST%", kPagePost);
  return text;
}

}  // namespace nelvo::shell::gtk
