#pragma once
// The page side of the command bridge, as script texts.
//
// Two halves, so that only the top document can reach native code:
// - the page half runs in the page's own world (top frame only) and offers
//   __velkInvoke / __velkChannel / __velkUnregisterCallback;
// - the relay runs in an isolated script world of the top frame, which alone
//   can post to the native message handler. It accepts requests only from
//   its own window (event.source === window), so a frame of another origin,
//   which can post messages to the top window but never runs in it, gets
//   no answer.
// The halves talk through window.postMessage, whose data is copied between
// worlds.
#include <string_view>

namespace velk::shell::gtk {

inline constexpr const char* kBridgeWorld = "velk-bridge";
inline constexpr const char* kBridgeHandler = "velk";

inline constexpr std::string_view kPageBridgeScript = R"JS((() => {
  if (Object.prototype.hasOwnProperty.call(window, "__velkInvoke")) return;
  const post = window.postMessage.bind(window);
  const pending = new Map();
  const channels = new Map();
  const randomId = () => {
    const a = new Uint32Array(2);
    crypto.getRandomValues(a);
    return (a[0] & 0x1fffff) * 0x100000000 + a[1];
  };
  window.addEventListener("message", (ev) => {
    if (ev.source !== window) return;
    const d = ev.data;
    if (!d || typeof d !== "object") return;
    if (d.__velkBridge === "reply") {
      const p = pending.get(d.id);
      if (!p) return;
      pending.delete(d.id);
      let answer;
      try { answer = JSON.parse(d.answer); } catch (e) { p.reject("malformed answer from the shell"); return; }
      if (answer && answer.ok === true) p.resolve(answer.value);
      else p.reject(answer && typeof answer.error === "string" ? answer.error : "the shell refused the call");
    } else if (d.__velkBridge === "channel" && Array.isArray(d.batch)) {
      for (const [id, text] of d.batch) {
        const ch = channels.get(id);
        if (!ch || typeof ch.onmessage !== "function") continue;
        let message;
        try { message = JSON.parse(text); } catch (e) { continue; }
        try { ch.onmessage(message); } catch (e) { setTimeout(() => { throw e; }); }
      }
    }
  });
  const define = (name, value) =>
    Object.defineProperty(window, name, { value, writable: false, configurable: false, enumerable: false });
  define("__velkInvoke", (command, args) => new Promise((resolve, reject) => {
    let text;
    try { text = JSON.stringify(args === undefined ? {} : args); } catch (e) { reject(String(e)); return; }
    const id = randomId();
    pending.set(id, { resolve, reject });
    post({ __velkBridge: "call", id, command: String(command), args: text }, "*");
  }));
  class Channel {
    constructor(onmessage) {
      this.id = randomId();
      this.onmessage = typeof onmessage === "function" ? onmessage : null;
      channels.set(this.id, this);
    }
    toJSON() { return { __velkChannel: this.id }; }
  }
  define("__velkChannel", (onmessage) => new Channel(onmessage));
  define("__velkUnregisterCallback", (id) => { channels.delete(id); });
})();)JS";

inline constexpr std::string_view kRelayScript = R"JS((() => {
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.velk;
  if (!handler) return;
  const post = window.postMessage.bind(window);
  window.addEventListener("message", (ev) => {
    if (ev.source !== window) return;
    const d = ev.data;
    if (!d || typeof d !== "object" || d.__velkBridge !== "call") return;
    if (typeof d.id !== "number" || typeof d.command !== "string" || typeof d.args !== "string") return;
    const reply = (answer) => post({ __velkBridge: "reply", id: d.id, answer }, "*");
    handler.postMessage(JSON.stringify({ command: d.command, args: d.args })).then(
      (answer) => reply(typeof answer === "string" ? answer : JSON.stringify({ ok: false, error: "no answer" })),
      (err) => reply(JSON.stringify({ ok: false, error: String(err && err.message ? err.message : err) })));
  });
  Object.defineProperty(window, "__velkRelayDeliver", {
    value: (batch) => post({ __velkBridge: "channel", batch }, "*"),
    writable: false, configurable: false,
  });
})();)JS";

}  // namespace velk::shell::gtk
