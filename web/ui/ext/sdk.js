// The extension SDK's runtime: the global `velorn` of extension pages, its page transport over the
// MessagePort the shell page hands over with vl:init, events and the error class.
(() => {
  "use strict";
  if (globalThis.velorn) return;

  class VelornError extends Error {
    constructor(error) {
      const e = error && typeof error === "object" ? error : { code: "error", message: String(error) };
      super(e.message || e.code || "error");
      this.name = "VelornError";
      this.code = e.code || "error";
      if (e.permission !== undefined) this.permission = e.permission;
      if (e.data !== undefined) this.data = e.data;
    }
  }

  const handlers = new Map();
  const pending = new Map();
  const queue = [];
  let port = null;
  let seq = 0;
  let context = null;
  let devMenu = false;
  let resolveReady;
  const ready = new Promise((resolve) => { resolveReady = resolve; });

  function on(name, handler) {
    if (!handlers.has(name)) handlers.set(name, []);
    handlers.get(name).push(handler);
    return () => off(name, handler);
  }
  function off(name, handler) {
    const list = handlers.get(name) || [];
    const at = list.indexOf(handler);
    if (at >= 0) list.splice(at, 1);
  }
  function report(e) {
    call("log", { msg: String((e && e.stack) || e) }).catch(() => {});
  }
  function fire(name, payload, second) {
    const results = [];
    for (const handler of (handlers.get(name) || []).slice()) {
      try {
        results.push(Promise.resolve(handler(payload, second)).catch(report));
      } catch (e) {
        report(e);
      }
    }
    return Promise.allSettled(results);
  }

  function call(method, args) {
    const id = ++seq;
    return new Promise((resolve, reject) => {
      pending.set(id, { resolve, reject });
      const message = { t: "call", id, method, args: args === undefined ? null : args };
      if (port) port.postMessage(message);
      else queue.push(message);
    });
  }

  function onPortMessage(event) {
    const m = event.data || {};
    if (m.t === "res") {
      const entry = pending.get(m.id);
      if (!entry) return;
      pending.delete(m.id);
      if (m.ok) entry.resolve(m.result);
      else entry.reject(new VelornError(m.error));
    } else if (m.t === "theme" || m.t === "page" || m.t === "locale") {
      if (context) context[m.t] = m[m.t];
      fire(m.t, m[m.t]);
    } else if (m.t === "event") {
      fire(m.name, m.payload);
    }
  }

  // No engine context menu unless the context allows it; no browser dialogs.
  window.addEventListener("contextmenu", (e) => { if (!devMenu) e.preventDefault(); }, true);
  for (const name of ["alert", "confirm", "prompt"]) {
    const value = name === "alert" ? undefined : name === "confirm" ? false : null;
    try {
      Object.defineProperty(window, name, { value: () => value, writable: false, configurable: false });
    } catch (e) {
      // already fixed
    }
  }

  window.addEventListener("message", (event) => {
    if (port || event.source !== window.parent) return;
    const data = event.data;
    if (!data || data.type !== "vl:init" || !event.ports || !event.ports[0]) return;
    port = event.ports[0];
    port.onmessage = onPortMessage;
    context = data.ctx && typeof data.ctx === "object" ? data.ctx : {};
    devMenu = context.dev === true;
    for (const message of queue.splice(0)) port.postMessage(message);
    resolveReady(context);
    try {
      window.parent.postMessage({ type: "vl:diag", k: "init", m: "ok" }, "*");
    } catch (e) {
      // the parent went away
    }
  });

  const info = () => call("info");
  const log = (msg) => call("log", { msg: String(msg) });
  globalThis.velorn = Object.freeze({
    version: 1,
    ready,
    context: () => context,
    call,
    on,
    off,
    VelornError,
    info,
    log,
    settings: Object.freeze({ get: () => call("settings.get") }),
    clipboard: Object.freeze({
      readText: () => call("clipboard.readText"),
      writeText: (text) => call("clipboard.writeText", { text }),
    }),
  });
})();
