// The extension SDK's runtime: the global `velorn` of extension pages and backgrounds, its page
// transport over the MessagePort the shell page hands over with vl:init, its background transport over
// the host function __vl_call, events, exposed functions and the error class.
(() => {
  "use strict";
  const g = typeof globalThis !== "undefined" ? globalThis : self;
  if (g.velorn) return;
  const background = typeof g.__vl_call === "function";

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

  function pageCall(method, args) {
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

  function backgroundCall(method, args) {
    return g.__vl_call(String(method), JSON.stringify(args === undefined ? null : args)).then((text) => {
      const answer = JSON.parse(text);
      if (!answer || answer.ok !== true) throw new VelornError(answer && answer.error);
      return answer.result;
    });
  }

  const call = background ? backgroundCall : pageCall;
  const exposed = new Map();
  function expose(name, fn) {
    if (typeof fn !== "function") throw new VelornError({ code: "bad_request", message: "expose: işlev gerekli" });
    exposed.set(String(name), fn);
  }

  if (background) installBackground();
  else installPage();

  // What a background script has instead of a window: events and calls from the host, timers on
  // __vl_sleep, a console on __vl_log and the text helpers the engine lacks.
  function installBackground() {
    const parse = (json) => (json === "" || json === undefined ? null : JSON.parse(json));
    g.__vl_emit = (name, json) => fire(String(name), parse(json));
    g.__vl_invoke = (name, json) => {
      const fn = exposed.get(String(name));
      if (!fn) {
        return Promise.resolve(JSON.stringify({
          ok: false, error: { code: "not_exposed", message: "expose edilmemiş işlev: " + name } }));
      }
      return new Promise((resolve) => resolve(fn(parse(json))))
        .then(
          (value) => ({ ok: true, result: value === undefined ? null : value }),
          (e) => ({ ok: false, error: {
            code: e && typeof e.code === "string" && e.code ? e.code : "error",
            message: e && e.message !== undefined ? String(e.message) : String(e) } }))
        .then((envelope) => JSON.stringify(envelope));
    };

    let tseq = 0;
    const timers = new Set();
    const delay = (ms) => {
      const n = Number(ms);
      return Number.isNaN(n) ? 0 : n;
    };
    g.setTimeout = (fn, ms, ...rest) => {
      const id = ++tseq;
      timers.add(id);
      g.__vl_sleep(Math.max(0, delay(ms))).then(() => {
        if (!timers.delete(id)) return;
        try {
          if (typeof fn === "function") fn(...rest);
        } catch (e) {
          report(e);
        }
      });
      return id;
    };
    g.setInterval = (fn, ms) => {
      const id = ++tseq;
      const period = Math.max(10, delay(ms));
      timers.add(id);
      (async () => {
        for (;;) {
          await g.__vl_sleep(period);
          if (!timers.has(id)) return;
          try {
            if (typeof fn === "function") fn();
          } catch (e) {
            report(e);
          }
        }
      })();
      return id;
    };
    g.clearTimeout = (id) => { timers.delete(id); };
    g.clearInterval = g.clearTimeout;

    const text = (a) => {
      if (typeof a === "string") return a;
      try {
        const j = JSON.stringify(a);
        return j === undefined ? String(a) : j;
      } catch (e) {
        try { return String(a); } catch (e2) { return "[?]"; }
      }
    };
    const line = (prefix, args) => g.__vl_log(prefix + Array.prototype.map.call(args, text).join(" "));
    g.console = {
      log(...args) { line("", args); },
      info(...args) { line("", args); },
      warn(...args) { line("[warn] ", args); },
      error(...args) { line("[error] ", args); },
      debug() {},
    };

    const alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    if (typeof g.btoa !== "function") {
      g.btoa = (input) => {
        const s = String(input);
        let out = "";
        for (let i = 0; i < s.length; i += 3) {
          const c = [s.charCodeAt(i), s.charCodeAt(i + 1), s.charCodeAt(i + 2)];
          for (const x of c) if (x > 255) throw new Error("btoa: Latin1 dışı karakter");
          const n = (c[0] << 16) | ((c[1] || 0) << 8) | (c[2] || 0);
          out += alphabet[(n >> 18) & 63] + alphabet[(n >> 12) & 63] +
            (i + 1 < s.length ? alphabet[(n >> 6) & 63] : "=") + (i + 2 < s.length ? alphabet[n & 63] : "=");
        }
        return out;
      };
    }
    if (typeof g.atob !== "function") {
      g.atob = (input) => {
        const s = String(input).replace(/[\s=]/g, "");
        let out = "";
        let bits = 0;
        let value = 0;
        for (const ch of s) {
          const v = alphabet.indexOf(ch);
          if (v < 0) throw new Error("atob: geçersiz karakter");
          value = (value << 6) | v;
          bits += 6;
          if (bits >= 8) {
            bits -= 8;
            out += String.fromCharCode((value >> bits) & 255);
          }
        }
        return out;
      };
    }
    if (typeof g.TextEncoder !== "function") {
      g.TextEncoder = class TextEncoder {
        get encoding() { return "utf-8"; }
        encode(input) {
          const s = input === undefined ? "" : String(input);
          const bytes = [];
          for (const ch of s) {
            let c = ch.codePointAt(0);
            if (c >= 0xd800 && c <= 0xdfff) c = 0xfffd;
            if (c < 0x80) bytes.push(c);
            else if (c < 0x800) bytes.push(0xc0 | (c >> 6), 0x80 | (c & 63));
            else if (c < 0x10000) bytes.push(0xe0 | (c >> 12), 0x80 | ((c >> 6) & 63), 0x80 | (c & 63));
            else bytes.push(0xf0 | (c >> 18), 0x80 | ((c >> 12) & 63), 0x80 | ((c >> 6) & 63), 0x80 | (c & 63));
          }
          return new Uint8Array(bytes);
        }
      };
      g.TextDecoder = class TextDecoder {
        get encoding() { return "utf-8"; }
        decode(input) {
          const b = input === undefined ? new Uint8Array(0)
            : input instanceof Uint8Array ? input
              : ArrayBuffer.isView(input) ? new Uint8Array(input.buffer, input.byteOffset, input.byteLength)
                : new Uint8Array(input);
          let out = "";
          let points = [];
          const flush = () => { out += String.fromCodePoint(...points); points = []; };
          for (let i = 0; i < b.length;) {
            const x = b[i];
            let need = -1;
            let c = 0;
            let min = 0;
            if (x < 0x80) { need = 0; c = x; }
            else if (x >= 0xc2 && x <= 0xdf) { need = 1; c = x & 0x1f; min = 0x80; }
            else if (x >= 0xe0 && x <= 0xef) { need = 2; c = x & 0x0f; min = 0x800; }
            else if (x >= 0xf0 && x <= 0xf4) { need = 3; c = x & 0x07; min = 0x10000; }
            if (need < 0) {
              points.push(0xfffd);
              i += 1;
            } else {
              let j = 1;
              for (; j <= need; j++) {
                const y = b[i + j];
                if (y === undefined || (y & 0xc0) !== 0x80) break;
                c = (c << 6) | (y & 0x3f);
              }
              if (j <= need) {
                points.push(0xfffd);
                i += j;
              } else {
                const bad = c < min || c > 0x10ffff || (c >= 0xd800 && c <= 0xdfff);
                points.push(bad ? 0xfffd : c);
                i += need + 1;
              }
            }
            if (points.length >= 32768) flush();
          }
          flush();
          return out;
        }
      };
    }
  }

  function installPage() {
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
  }

  const info = () => call("info");
  const log = (msg) => call("log", { msg: String(msg) });
  if (background) resolveReady(null);
  g.velorn = Object.freeze({
    version: 1,
    apiVersion: 1,
    background,
    ready,
    context: () => context,
    call,
    on,
    off,
    expose,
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
