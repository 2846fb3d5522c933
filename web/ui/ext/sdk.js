// The extension SDK's runtime: the global `velorn` of extension pages and backgrounds, its page
// transport over the MessagePort the shell page hands over with vl:init (its calls and their answers as
// window messages with the secret that came with it), its background transport over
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
  let secret = null;  // with the port: calls then go as window messages to the shell page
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
      if (port) send(message);
      else queue.push(message);
    });
  }

  function send(message) {
    if (secret) window.parent.postMessage(Object.assign(message, { s: secret }), "*");
    else port.postMessage(message);
  }

  function onPortMessage(event) {
    const m = event.data || {};
    if (m.t === "res") {
      const entry = pending.get(m.id);
      if (!entry) return;
      pending.delete(m.id);
      if (!m.ok) entry.reject(new VelornError(m.error));
      else if (typeof m.pieces !== "number") entry.resolve(m.result);
      else {
        try {
          entry.resolve(joinPieces(entry, m));
        } catch (e) {
          entry.reject(e);
        }
      }
    } else if (m.t === "piece") {
      const entry = pending.get(m.id);
      if (entry && typeof m.data === "string") (entry.pieces || (entry.pieces = [])).push(m.data);
    } else if (m.t === "theme" || m.t === "page" || m.t === "locale") {
      if (context) context[m.t] = m[m.t];
      fire(m.t, m[m.t]);
    } else if (m.t === "event") {
      fire(m.name, m.payload);
    }
  }

  // A content that came in pieces is whole only when every piece came and the text is the Base64 of
  // exactly the announced size; anything short fails the call.
  function joinPieces(entry, m) {
    const pieces = entry.pieces || [];
    let length = 0;
    for (const p of pieces) length += p.length;
    if (pieces.length !== m.pieces || length !== Math.ceil(m.size / 3) * 4) {
      throw new VelornError({ code: "read_incomplete", message: "Dosya eksik geldi; baştan okuyun" });
    }
    return Object.assign({}, m.result, { bodyBase64: pieces.join("") });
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
      g.__vl_sleep(Math.max(0, delay(ms)), id).then(() => {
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
        while (timers.has(id)) {
          await g.__vl_sleep(period, id);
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
    // A cleared timer's sleep ends at once, so it holds none of the host's timer places.
    g.clearTimeout = (id) => {
      if (timers.delete(id) && typeof g.__vl_wake === "function") g.__vl_wake(id);
    };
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

  // Answers of the calls sent as window messages come back the same way, from the shell page only.
  window.addEventListener("message", (event) => {
    if (!port || event.source !== window.parent) return;
    const m = event.data;
    if (m && (m.t === "res" || m.t === "piece")) onPortMessage({ data: m });
  });
  window.addEventListener("message", (event) => {
    if (port || event.source !== window.parent) return;
    const data = event.data;
    if (!data || data.type !== "vl:init" || !event.ports || !event.ports[0]) return;
    port = event.ports[0];
    port.onmessage = onPortMessage;
    secret = typeof data.s === "string" && data.s ? data.s : null;
    context = data.ctx && typeof data.ctx === "object" ? data.ctx : {};
    devMenu = context.dev === true;
    for (const message of queue.splice(0)) send(message);
    resolveReady(context);
    try {
      window.parent.postMessage({ type: "vl:diag", k: "init", m: "ok" }, "*");
    } catch (e) {
      // the parent went away
    }
  });
  }

  // ---- Method wrappers: each turns its parameters into one bridge method's arguments. ----

  const fail = (code, message) => Promise.reject(new VelornError({ code, message }));
  const pageOnly = (message, fn) => (...args) => (background ? fail("ui_only", message) : fn(...args));
  const str = (v) => String(v);
  const utf8 = (text) => new TextEncoder().encode(String(text));
  const fromUtf8 = (bytes) => new TextDecoder().decode(bytes);

  function bytesToB64(bytes) {
    const b = bytes instanceof Uint8Array ? bytes : new Uint8Array(bytes);
    let out = "";
    for (let i = 0; i < b.length; i += 32768) out += String.fromCharCode.apply(null, b.subarray(i, i + 32768));
    return g.btoa(out);
  }
  function b64ToBytes(text) {
    const raw = g.atob(String(text || ""));
    const out = new Uint8Array(raw.length);
    for (let i = 0; i < raw.length; i++) out[i] = raw.charCodeAt(i);
    return out;
  }
  // Text or bytes: a string is its UTF-8 bytes, anything else is taken as bytes.
  const dataBytes = (data) => (typeof data === "string" ? utf8(data) : data instanceof ArrayBuffer ? new Uint8Array(data)
    : ArrayBuffer.isView(data) ? new Uint8Array(data.buffer, data.byteOffset, data.byteLength) : new Uint8Array(data || []));
  function hwBytes(v) {
    if (typeof v === "string") return utf8(v);
    if (v instanceof Uint8Array) return v;
    if (v instanceof ArrayBuffer) return new Uint8Array(v);
    if (v && v.buffer instanceof ArrayBuffer && typeof v.byteLength === "number") {
      return new Uint8Array(v.buffer, v.byteOffset || 0, v.byteLength);
    }
    if (Array.isArray(v) && v.every((x) => typeof x === "number")) return new Uint8Array(v);
    throw new VelornError({ code: "bad_request", message: "bayt gerekli (Uint8Array, ArrayBuffer, dizi ya da metin)" });
  }
  const hwB64 = (v) => bytesToB64(hwBytes(v));
  function hwOn(name, id, handler, map) {
    const want = String(id);
    return on(name, (p) => { if (p && String(p.id) === want) handler(map ? map(p) : p); });
  }
  function q(obj) {
    const parts = [];
    for (const [k, v] of Object.entries(obj || {})) {
      if (v === undefined || v === null || v === "") continue;
      parts.push(encodeURIComponent(k) + "=" + encodeURIComponent(v));
    }
    return parts.length ? "?" + parts.join("&") : "";
  }
  const seg = (v) => encodeURIComponent(String(v));
  const withBody = (answer) => (answer && typeof answer === "object" && "body" in answer ? answer.body : answer);
  function srv(method, path, body) {
    const args = { method, path };
    if (body !== undefined) args.body = body;
    return call("server", args).then(withBody);
  }
  function rawRead(path) {
    return call("server", { method: "GET", path, raw: true }).then((a) => {
      if (a && typeof a.bodyBase64 === "string") return b64ToBytes(a.bodyBase64);
      const body = a ? a.body : undefined;
      return utf8(typeof body === "string" ? body : JSON.stringify(body === undefined ? null : body));
    });
  }
  // The UTF-8 size of a value's JSON text (infinite when it has none).
  function jsonSize(v) {
    try {
      const text = JSON.stringify(v === undefined ? null : v);
      return text === undefined ? Infinity : utf8(text).length;
    } catch (e) {
      return Infinity;
    }
  }
  const needVersion = (options, message) =>
    options && typeof options.version === "number" ? null : fail("if_version_required", message);

  function fileHandle(h) {
    const base = "handles/" + seg(h);
    const writeArgs = (method, path, data, options) => ({
      method, path, bodyBase64: bytesToB64(dataBytes(data)),
      contentType: (options && options.contentType) || "application/octet-stream",
    });
    return Object.freeze({
      id: h,
      meta: () => srv("GET", base + "/meta"),
      read: () => rawRead(base),
      readText: () => rawRead(base).then(fromUtf8),
      write: (data, options) => {
        const o = options || {};
        const refused = typeof o.version === "number" ? null
          : fail("if_version_required", "handle.write: { version } gerekli (meta().version)");
        if (refused) return refused;
        return call("server", writeArgs("PUT", base + q({ ifVersion: o.version, encrypted: o.encrypted ? "true" : undefined }), data, o))
          .then(withBody);
      },
      saveAs: (name, data, options) => {
        const o = options || {};
        return call("server", writeArgs("POST", base + "/save-as" + q({ name: str(name), encrypted: o.encrypted ? "true" : undefined }), data, o))
          .then((a) => {
            const b = withBody(a) || {};
            return { success: true, handle: fileHandle(b.handle), handleId: b.handle, expiresAt: b.expiresAt, file: b.file };
          });
      },
      rename: (name) => call("server", { method: "PATCH", path: base, body: { name: str(name) } })
        .then((a) => ({ success: true, file: (withBody(a) || {}).file })),
    });
  }

  // The storage versions this context saw, so the echo of its own write is no change.
  const seenVersions = new Map();
  function sawVersion(key, answer) {
    const v = answer && typeof answer.version === "number" ? answer.version : null;
    if (v !== null && v > (seenVersions.get(key) || -1)) seenVersions.set(key, v);
    return answer;
  }
  const storage = Object.freeze({
    get: (key) => call("storage.get", { key }).then((a) => (a == null ? null : { value: a.value, version: a.version })),
    set: (key, value, options) => needVersion(options, "storage.set: { version } gerekli (yeni kayıt için 0)")
      || call("storage.set", { key, value, ifVersion: options.version }).then((a) => sawVersion(key, a)),
    delete: (key, options) => needVersion(options, "storage.delete: { version } gerekli")
      || call("storage.delete", { key, ifVersion: options.version }).then((a) => sawVersion(key, a)),
    update: async (key, fn) => {
      for (let attempt = 1; ; attempt++) {
        const read = await storage.get(key);
        const next = await fn(read ? read.value : undefined);
        if (next === undefined) return read;
        try {
          const a = await storage.set(key, next, { version: read ? read.version : 0 });
          return { value: next, version: a && a.version };
        } catch (e) {
          if (!(e && e.code === "version_conflict") || attempt >= 5) throw e;
        }
      }
    },
    list: (prefix, after) => call("storage.list", { prefix: prefix || "", after: after || "" }),
    onChanged: (handler) => on("storage.changed", (p) => {
      if (!p) return;
      if (p.key != null && typeof p.version === "number" && p.version <= (seenVersions.get(p.key) || -1)) return;
      handler(p.key === undefined ? null : p.key, { value: p.value, version: p.version, deleted: p.deleted });
    }),
  });

  const shared = Object.freeze({
    set: (name, value, options) => needVersion(options, "shared.set: { version } gerekli (ilk yazma 0)")
      || call("shared.set", { name, value, ifVersion: options.version }),
    getOwn: (name) => call("shared.getOwn", { name }).then((a) => (a == null ? null : { value: a.value, version: a.version })),
    get: (from, name) => call("shared.get", { from, name })
      .then((a) => (a == null ? null : typeof a === "object" && "value" in a ? a.value : a)),
  });

  const pdfSource = (source) => (typeof source === "string" ? { docId: source } : { base64: bytesToB64(dataBytes(source)) });
  const pdf = Object.freeze({
    open: (bytes, options) => {
      const args = pdfSource(bytes);
      if (options && options.password) args.password = str(options.password);
      return call("pdf.open", args).then((a) => a && a.docId);
    },
    info: (source) => call("pdf.info", pdfSource(source)),
    render: (source, options) => {
      const o = options || {};
      return call("pdf.render", Object.assign(pdfSource(source), { page: o.page || 0, scale: o.scale, maxWidth: o.maxWidth, format: o.format }))
        .then((a) => b64ToBytes(a && a.base64));
    },
    text: (source, page) => call("pdf.text", Object.assign(pdfSource(source), { page: page || 0 })),
    close: (docId) => call("pdf.close", { docId: str(docId) }),
  });

  function fetchResponse(r) {
    const text = () => Promise.resolve(r.body !== null && r.body !== undefined ? r.body
      : fromUtf8(b64ToBytes(r.bodyBase64 || "")));
    return {
      status: r.status, ok: r.status >= 200 && r.status < 300, url: r.url, headers: r.headers || {},
      text, json: () => text().then((t) => JSON.parse(t)),
      arrayBuffer: () => Promise.resolve((typeof r.bodyBase64 === "string" ? b64ToBytes(r.bodyBase64) : utf8(r.body || "")).buffer),
    };
  }
  const net = Object.freeze({
    fetch: (url, init) => {
      const i = init || {};
      const args = { url: str(url), method: i.method || "GET", headers: i.headers || {} };
      if (i.body !== null && i.body !== undefined) {
        if (typeof i.body === "string") args.body = i.body;
        else args.bodyBase64 = bytesToB64(dataBytes(i.body));
      }
      return call("net.fetch", args).then(fetchResponse);
    },
    requestHost: (host) => call("net.requestHost", { host: str(host) }),
  });

  const files = Object.freeze({
    folders: () => call("files.folders"),
    pick: () => call("files.pick").then((a) => (a == null ? null : a.root)),
    list: (root, path) => call("files.list", { root, path: path || "" }),
    readText: (root, path) => call("files.read", { root, path }).then((a) => a && a.text),
    readBytes: (root, path) => call("files.read", { root, path, encoding: "base64" }).then((a) => b64ToBytes(a && a.base64)),
    writeText: (root, path, text) => call("files.write", { root, path, text: str(text) }),
    writeBytes: (root, path, bytes) => call("files.write", { root, path, base64: bytesToB64(dataBytes(bytes)) }),
    mkdir: (root, path) => call("files.mkdir", { root, path }),
    remove: (root, path) => call("files.remove", { root, path }),
    handle: (h) => fileHandle(h),
    pickFromMyFiles: pageOnly("pickFromMyFiles yalnız arayüzden çağrılır", (options) =>
      call("files.pickFromMyFiles", options || {}).then((list) => (list || []).map((e) =>
        ({ handle: fileHandle(e.handle), handleId: e.handle, meta: e.meta })))),
    suggestPurgePlainHistory: pageOnly("suggestPurgePlainHistory yalnız arayüzden çağrılır", (h, message) =>
      call("files.suggestPurgePlainHistory", { handle: str(h),
        message: message === null || message === undefined ? null : str(message).slice(0, 300) })),
  });

  const notes = Object.freeze({
    list: (options) => {
      const o = options || {};
      return srv("GET", "notes" + q({ folder: o.folder })).then((list) => {
        if (o.q === undefined || !Array.isArray(list)) return list;
        const needle = String(o.q).toLocaleLowerCase();
        return list.filter((n) => ((n.title || "") + "\n" + (n.content || "")).toLocaleLowerCase().includes(needle));
      });
    },
    get: (id) => srv("GET", "notes/" + seg(id)),
    folders: () => srv("GET", "notes/folders"),
    create: (note) => srv("POST", "notes", note),
    update: (id, note) => srv("PUT", "notes/" + seg(id), note),
    delete: (id) => srv("DELETE", "notes/" + seg(id)),
  });

  const cloud = Object.freeze({
    roots: () => srv("GET", "cloud/roots"),
    list: (folderId) => srv("GET", "cloud/list" + q({ folderId })),
    read: (id) => rawRead("cloud/files/" + seg(id)),
    upload: (folderId, name, bytes, contentType, options) => {
      const o = options || {};
      const path = "cloud/upload" + q({ folderId, name, encrypted: o.encrypted ? "true" : undefined,
        replaceFileId: o.replaceFileId !== undefined && o.replaceFileId !== null ? str(o.replaceFileId) : undefined });
      return call("server", { method: "POST", path, bodyBase64: bytesToB64(dataBytes(bytes)),
        contentType: contentType || "application/octet-stream" }).then((a) => {
        const b = withBody(a);
        if (b && typeof b.handle === "string") {
          b.handleId = b.handle;
          b.handle = fileHandle(b.handleId);
        }
        return b;
      });
    },
    versions: (fileId) => srv("GET", "cloud/files/" + seg(fileId) + "/versions"),
    restoreVersion: (fileId, n) => srv("POST", "cloud/files/" + seg(fileId) + "/versions/" + seg(n) + "/restore"),
    delete: (id) => srv("DELETE", "cloud/files/" + seg(id)),
    appFolder: () => srv("GET", "cloud/app"),
    mkdir: (name, parentId) => {
      const body = { name: str(name) };
      if (parentId !== null && parentId !== undefined) body.parentId = Number(parentId);
      return srv("POST", "cloud/app/folders", body);
    },
    share: (fileId, options) => {
      const o = options || {};
      const body = o.expiresAt === undefined ? {}
        : { expiresAt: o.expiresAt instanceof Date ? o.expiresAt.toISOString() : str(o.expiresAt) };
      return srv("POST", "cloud/files/" + seg(fileId) + "/share", body);
    },
    shares: () => srv("GET", "cloud/shares"),
    unshare: (id) => srv("DELETE", "cloud/shares/" + seg(id)),
  });

  const joinList = (v) => (Array.isArray(v) ? v.join(",") : v);
  const mail = Object.freeze({
    accounts: () => srv("GET", "mail/accounts"),
    folders: (accountId) => srv("GET", "mail/" + seg(accountId) + "/folders"),
    messages: (accountId, options) => {
      const o = options || {};
      return srv("GET", "mail/" + seg(accountId) + "/messages" + q({ folder: o.folder, page: o.page, pageSize: o.pageSize }));
    },
    get: (accountId, folder, uniqueId) => srv("GET", "mail/" + seg(accountId) + "/messages/" + seg(folder) + "/" + seg(uniqueId)),
    send: (accountId, message) => {
      const m = Object.assign({}, message);
      for (const k of ["to", "cc", "bcc"]) if (Array.isArray(m[k])) m[k] = joinList(m[k]);
      return srv("POST", "mail/" + seg(accountId) + "/send", m);
    },
  });

  const realtime = Object.freeze({
    create: (options) => {
      const o = options || {};
      return call("realtime.create", { maxMembers: o.maxMembers, joinByCode: o.joinByCode, meta: o.meta }).then(enterRoom);
    },
    join: (code) => call("realtime.join", { code: String(code || "").trim().toUpperCase() }).then(enterRoom),
    get: (roomId) => call("realtime.get", { roomId: str(roomId) }),
    invite: (roomId, username) => call("realtime.invite", { roomId: str(roomId), username: str(username) }),
    setState: (roomId, state, options) => {
      if (!options || typeof options.ifVersion !== "number") {
        return fail("if_version_required", "setState: { ifVersion } gerekli (okunan stateVersion)");
      }
      if (jsonSize(state) > 65536) return fail("state_too_large", "Durum en çok 64 KB");
      return call("realtime.setState", { roomId: str(roomId), state: state === undefined ? null : state, ifVersion: options.ifVersion });
    },
    update: async (roomId, fn, tries) => {
      for (let left = tries === undefined ? 5 : tries; ; left--) {
        const room = await realtime.get(roomId);
        const next = await fn(room && room.state, room);
        if (next === undefined) return { stateVersion: room && room.stateVersion, state: room && room.state };
        try {
          const a = await realtime.setState(roomId, next, { ifVersion: room && room.stateVersion });
          return { stateVersion: a && a.stateVersion, state: next };
        } catch (e) {
          if (!(e && e.code === "version_conflict") || left <= 1) throw e;
        }
      }
    },
    leave: (roomId) => call("realtime.leave", { roomId: str(roomId) }),
    connect: pageOnly("realtime.connect yalnız arayüzden", (roomId) => call("realtime.connect", { roomId: str(roomId) })),
    send: (roomId, data) => jsonSize(data) > 16384 ? fail("message_too_large", "Mesaj en çok 16 KB")
      : background ? fail("ui_only", "realtime.send yalnız arayüzden")
        : call("realtime.send", { roomId: str(roomId), data: data === undefined ? null : data }),
    sendTo: (roomId, username, data) => jsonSize(data) > 16384 ? fail("message_too_large", "Mesaj en çok 16 KB")
      : background ? fail("ui_only", "realtime.sendTo yalnız arayüzden")
        : call("realtime.sendTo", { roomId: str(roomId), username: str(username), data: data === undefined ? null : data }),
    invitedRoom: () => (context && context.realtimeRoom) || null,
    onMessage: (h) => on("realtime.message", h),
    onMember: (h) => on("realtime.member", h),
    onState: (h) => on("realtime.state", h),
    onClosed: (h) => on("realtime.closed", h),
    onStatus: (h) => on("realtime.status", h),
    onInvite: (h) => on("realtime.invite", h),
  });
  // After create or join a page enters the room: the hub's view of it is the fresher one.
  function enterRoom(result) {
    if (background || !result || typeof result.roomId !== "string") return result;
    return realtime.connect(result.roomId).then((room) => (room && room.roomId ? room : result));
  }

  const serverId = (s) => str(s && typeof s === "object" ? s.serverId : s);
  const servers = Object.freeze({
    list: () => call("servers.list"),
    create: (options) => {
      const o = options || {};
      const args = { name: o.name === null || o.name === undefined ? "" : str(o.name), visibility: o.visibility || "public" };
      if (o.password !== null && o.password !== undefined) args.password = str(o.password);
      if (o.maxPlayers !== undefined) args.maxPlayers = o.maxPlayers;
      return call("servers.create", args);
    },
    delete: (s) => call("servers.delete", { serverId: serverId(s) }),
    invite: (s, username) => call("servers.invite", { serverId: serverId(s), username: str(username) }),
    join: pageOnly("servers.join yalnız arayüzden", (s, password) => call("servers.join", { serverId: serverId(s),
      password: password === null || password === undefined || password === "" ? null : str(password) })),
    send: (s, data) => jsonSize(data) > 16384 ? fail("message_too_large", "Mesaj en çok 16 KB")
      : background ? fail("ui_only", "servers.send yalnız arayüzden")
        : call("servers.send", { serverId: serverId(s), data: data === undefined ? null : data }),
    leave: pageOnly("servers.leave yalnız arayüzden", (s) => call("servers.leave", { serverId: serverId(s) })),
    invited: () => (context && context.server) || null,
    onMessage: (h) => on("server.message", h),
    onKicked: (h) => on("server.kicked", h),
    onClosed: (h) => on("server.closed", h),
    onInvite: (h) => on("server.invite", h),
    onStatus: (h) => on("realtime.status", h),
  });

  const addonsRead = (id, path) => call("addons.read", { id: str(id), path: str(path) }).then((a) => b64ToBytes(a && a.base64));
  const addons = Object.freeze({
    list: () => call("addons.list"),
    read: addonsRead,
    readText: (id, path) => addonsRead(id, path).then(fromUtf8),
    readJson: (id, path) => addonsRead(id, path).then((b) => JSON.parse(fromUtf8(b))),
    call: (id, method, arg) => call("addons.call", { id: str(id), method: str(method), arg: arg === undefined ? null : arg }),
    store: pageOnly("addons.store yalnız arayüzden", (query) => call("addons.store", query || {})),
    install: pageOnly("addons.install yalnız arayüzden", (id) => call("addons.install", { id: str(id) })),
    uninstall: pageOnly("addons.uninstall yalnız arayüzden", (id) => call("addons.uninstall", { id: str(id) })),
    onChanged: (h) => on("addons.changed", h),
  });

  // One handler per accelerator; a hidden frame's shortcuts are released by the shell.
  const shortcutHandlers = new Map();
  on("shortcut", (p) => {
    const fn = p && shortcutHandlers.get(p.accelerator);
    if (fn) fn(p.accelerator);
  });
  on("visibility", (p) => { if (p && p.visible === false) shortcutHandlers.clear(); });
  const shortcuts = Object.freeze({
    register: (accelerator, handler) => {
      if (typeof handler !== "function") return fail("bad_request", "shortcuts.register: işlev gerekli");
      return call("shortcuts.register", { accelerator: str(accelerator) }).then((a) => {
        const key = (a && a.accelerator) || str(accelerator);
        shortcutHandlers.set(key, handler);
        return key;
      });
    },
    unregister: (accelerator) => call("shortcuts.unregister", { accelerator: str(accelerator) }).then(() => {
      const want = str(accelerator).toLowerCase();
      for (const k of [...shortcutHandlers.keys()]) if (k === str(accelerator) || k.toLowerCase() === want) shortcutHandlers.delete(k);
      return null;
    }),
    list: () => call("shortcuts.list"),
  });

  let idleHandler = null;
  on("idle", (p) => { if (idleHandler) idleHandler({ idle: !!(p && p.idle) }); });
  const idle = Object.freeze({
    watch: (thresholdSec, handler) => {
      if (typeof handler !== "function") return fail("bad_request", "idle.watch: işlev gerekli");
      return call("idle.watch", { threshold: Math.round(Number(thresholdSec)) }).then((a) => {
        idleHandler = handler;
        return { idle: !!(a && a.idle) };
      });
    },
    unwatch: () => {
      idleHandler = null;
      return call("idle.unwatch");
    },
  });

  const PROGRAM_METHOD = /^[a-z][a-z0-9_]{0,31}$/;
  const programs = Object.freeze({
    status: () => call("programs.status").then((a) => ({
      installed: !!(a && a.installed),
      version: a && typeof a.version === "string" ? a.version : null,
      platform: a && typeof a.platform === "string" ? a.platform : null,
    })),
    open: pageOnly("programs.open yalnız arayüzden", () => call("programs.open").then(() => null)),
    call: (method, params) => {
      const name = method === null || method === undefined ? "" : str(method);
      if (!PROGRAM_METHOD.test(name)) return fail("method_not_allowed", "yöntem adı geçersiz: " + name);
      const args = { method: name };
      if (params !== undefined) {
        let text;
        try {
          text = JSON.stringify(params);
        } catch (e) {
          text = undefined;
        }
        if (text === undefined) return fail("bad_request", "params JSON olmalı");
        if (text.length > 65536) return fail("too_large", "params en çok 64 KB");
        args.params = params;
      }
      return call("programs.call", args);
    },
  });

  async function downloadBytes(data) {
    if (typeof data === "string") return utf8(data);
    if (data && typeof data.arrayBuffer === "function" && !(data instanceof Uint8Array)) return new Uint8Array(await data.arrayBuffer());
    if (data instanceof ArrayBuffer || ArrayBuffer.isView(data)) return dataBytes(data);
    throw new VelornError({ code: "bad_request", message: "downloads.save: metin, Uint8Array, ArrayBuffer ya da Blob" });
  }
  const printFn = !background && typeof g.print === "function" ? g.print.bind(g) : null;

  // Bytes that cannot be had throw at the call; longer data goes in 64 KiB slices, one after the other.
  const serialWrite = (id, data) => {
    const bytes = hwBytes(data);
    if (bytes.length > 1048576) return fail("too_large", "En çok 1 MB");
    if (bytes.length <= 65536) return call("serial.write", { id: str(id), data: bytesToB64(bytes) });
    return (async () => {
      for (let at = 0; at < bytes.length; at += 65536) {
        await call("serial.write", { id: str(id), data: bytesToB64(bytes.subarray(at, at + 65536)) });
      }
      return { bytesWritten: bytes.length };
    })();
  };
  const withData = (a) => b64ToBytes(a && a.data);
  const serial = Object.freeze({
    request: (o) => call("serial.request", { filters: (o && o.filters) || [] }),
    getDevices: () => call("serial.getDevices"),
    open: (id, options) => call("serial.open", { id: str(id), options: options || {} }),
    write: serialWrite,
    setSignals: (id, s) => call("serial.setSignals", { id: str(id), dataTerminalReady: s && s.dataTerminalReady,
      requestToSend: s && s.requestToSend, break: s && s.break }),
    getSignals: (id) => call("serial.getSignals", { id: str(id) }),
    close: (id) => call("serial.close", { id: str(id) }),
    onData: (id, h) => hwOn("serial.data", id, h, (p) => b64ToBytes(p.data)),
    onClose: (id, h) => hwOn("serial.closed", id, h, (p) => p.reason),
  });
  const hid = Object.freeze({
    request: (o) => call("usb.hid.request", { filters: (o && o.filters) || [] }),
    getDevices: () => call("usb.hid.getDevices"),
    open: (id) => call("usb.hid.open", { id: str(id) }),
    close: (id) => call("usb.hid.close", { id: str(id) }),
    sendReport: (id, reportId, data) => call("usb.hid.sendReport", { id: str(id), reportId: reportId || 0, data: hwB64(data) }),
    sendFeatureReport: (id, reportId, data) =>
      call("usb.hid.sendFeatureReport", { id: str(id), reportId: reportId || 0, data: hwB64(data) }),
    receiveFeatureReport: (id, reportId, length) =>
      call("usb.hid.receiveFeatureReport", { id: str(id), reportId: reportId || 0, length }).then(withData),
    onReport: (id, h) => hwOn("usb.hid.report", id, h, (p) => b64ToBytes(p.data)),
    onClose: (id, h) => hwOn("usb.hid.closed", id, h, (p) => p.reason),
  });
  const usb = Object.freeze({
    request: (o) => call("usb.request", { filters: (o && o.filters) || [] }),
    getDevices: () => call("usb.getDevices"),
    open: (id) => call("usb.open", { id: str(id) }),
    close: (id) => call("usb.close", { id: str(id) }),
    claimInterface: (id, n) => call("usb.claimInterface", { id: str(id), interfaceNumber: n }),
    releaseInterface: (id, n) => call("usb.releaseInterface", { id: str(id), interfaceNumber: n }),
    transferIn: (id, endpointNumber, length, o) =>
      call("usb.transferIn", { id: str(id), endpointNumber, length, timeout: o && o.timeout }).then(withData),
    transferOut: (id, endpointNumber, data, o) =>
      call("usb.transferOut", { id: str(id), endpointNumber, data: hwB64(data), timeout: o && o.timeout }),
    controlTransferIn: (id, setup, length, o) =>
      call("usb.controlTransferIn", { id: str(id), setup, length, timeout: o && o.timeout }).then(withData),
    controlTransferOut: (id, setup, data, o) => call("usb.controlTransferOut", { id: str(id), setup,
      data: data === null || data === undefined ? undefined : hwB64(data), timeout: o && o.timeout }),
    onClose: (id, h) => hwOn("usb.closed", id, h, (p) => p.reason),
    hid,
  });
  const bluetooth = Object.freeze({
    request: (o) => call("bluetooth.request", { filters: (o && o.filters) || [], optionalServices: (o && o.optionalServices) || [] }),
    getDevices: () => call("bluetooth.getDevices"),
    connect: (id) => call("bluetooth.connect", { id: str(id) }),
    disconnect: (id) => call("bluetooth.disconnect", { id: str(id) }),
    getServices: (id) => call("bluetooth.getServices", { id: str(id) }),
    read: (id, service, characteristic) => call("bluetooth.read", { id: str(id), service, characteristic }).then(withData),
    write: (id, service, characteristic, data, o) => call("bluetooth.write", { id: str(id), service, characteristic,
      data: hwB64(data), withoutResponse: !!(o && o.withoutResponse) }),
    startNotifications: (id, service, characteristic) => call("bluetooth.startNotifications", { id: str(id), service, characteristic }),
    stopNotifications: (id, service, characteristic) => call("bluetooth.stopNotifications", { id: str(id), service, characteristic }),
    onNotification: (id, h) => hwOn("bluetooth.notification", id, h,
      (p) => ({ service: p.service, characteristic: p.characteristic, data: b64ToBytes(p.data) })),
    onDisconnect: (id, h) => hwOn("bluetooth.disconnected", id, h, (p) => p.reason),
  });
  const nfc = Object.freeze({
    scan: (o) => call("nfc.scan", { timeout: o && o.timeout }).then((a) => ({
      serialNumber: a && a.serialNumber,
      records: ((a && a.records) || []).map((r) => Object.assign({}, r, { data: b64ToBytes(r.data) })),
    })),
    write: (records, o) => call("nfc.write", { timeout: o && o.timeout,
      records: typeof records === "string" ? [{ recordType: "text", data: records }]
        : (records || []).map((r) => (r && r.recordType === "mime" ? { recordType: "mime", mediaType: r.mediaType, data: hwB64(r.data) } : r)) }),
    stop: () => call("nfc.stop"),
  });

  const widgetContext = () => (context && context.presentation === "widget" ? context : null);
  const ui = Object.freeze({
    openExternal: (url) => call("ui.openExternal", { url: str(url) }),
    notify: (title, body) => call("notify", { title: str(title), body: body === null || body === undefined ? "" : str(body) }),
    theme: () => (context ? context.theme : null),
    page: () => (context ? context.page : null),
    locale: () => (context ? context.locale : null),
    onTheme: (h) => on("theme", h),
    onPage: (h) => on("page", h),
    presentation: () => (context && context.presentation) || "page",
    close: () => call("ui.close"),
    setDirty: (dirty) => call("ui.setDirty", { dirty: !!dirty }),
    widget: Object.freeze({
      size: () => {
        const c = widgetContext();
        return c && c.widget && c.widget.size ? { w: c.widget.size.w, h: c.widget.size.h } : null;
      },
      config: () => {
        const c = widgetContext();
        if (!c) return null;
        return c.widget && c.widget.config ? JSON.parse(JSON.stringify(c.widget.config)) : {};
      },
      onResize: (h) => on("widget.resize", h),
    }),
    pip: Object.freeze({
      open: pageOnly("pip yalnız arayüzden", (o) => {
        const x = o || {};
        return call("ui.pip.open", { page: x.page, width: x.width, height: x.height, alwaysOnTop: x.alwaysOnTop, title: x.title });
      }),
      close: () => call("ui.pip.close"),
      setAlwaysOnTop: (on_) => call("ui.pip.setAlwaysOnTop", { on: on_ !== false }),
      setSize: (w, h) => call("ui.pip.setSize", { width: Number(w), height: Number(h) }),
      post: pageOnly("pip yalnız arayüzden", (message) => call("ui.pip.post", { msg: message === undefined ? null : message })),
    }),
    saveFile: (name, data, o) => call("ui.saveFile", { name: str(name), base64: bytesToB64(dataBytes(data)),
      contentType: (o && o.contentType) || "" }),
    openFile: (o) => call("ui.openFile", { accept: (o && o.accept) || [], multiple: !!(o && o.multiple) })
      .then((list) => (list || []).map((e) => ({ name: e.name, contentType: e.contentType, size: e.size,
        bytes: b64ToBytes(e.base64), ref: e.ref }))),
    writeFile: (ref, data, o) => call("ui.writeFile", { ref: str(ref), base64: bytesToB64(dataBytes(data)),
      contentType: (o && o.contentType) || "" }),
  });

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
    me: () => call("me"),
    settings: Object.freeze({ get: () => call("settings.get") }),
    storage,
    shared,
    pdf,
    net,
    clipboard: Object.freeze({
      readText: () => call("clipboard.readText"),
      writeText: (text) => call("clipboard.writeText", { text: str(text) }),
    }),
    files,
    notes,
    cloud,
    pool: Object.freeze({
      list: (o) => srv("GET", "pool" + q({ before: o && o.before, limit: o && o.limit })),
      add: (text) => srv("POST", "pool", { text: str(text) }),
    }),
    friends: Object.freeze({ list: () => srv("GET", "friends") }),
    mail,
    connections: Object.freeze({
      list: () => srv("GET", "connections"),
      secret: (id) => srv("GET", "connections/" + seg(id) + "/secret"),
    }),
    push: (title, body) => srv("POST", "push", { title: str(title), body: body === null || body === undefined ? "" : str(body) }),
    realtime,
    servers,
    deps: Object.freeze({ call: (id, name, arg) => call("deps.call", { id: str(id), name: str(name), arg: arg === undefined ? null : arg }) }),
    addons,
    location: Object.freeze({ get: pageOnly("location.get yalnız arayüzden", (o) =>
      call("location.get", { timeout: o && o.timeout, maximumAge: o && o.maximumAge })) }),
    shortcuts,
    browser: Object.freeze({ open: (url) => call("browser.open", { url: str(url) }) }),
    wakeLock: Object.freeze({
      request: pageOnly("wakeLock yalnız arayüzden", () => call("wakeLock.request")),
      release: () => (background ? Promise.resolve(null) : call("wakeLock.release")),
    }),
    profile: Object.freeze({ get: () => call("profile.get") }),
    assistant: Object.freeze({
      ask: (prompt, options) => {
        const p = (prompt === null || prompt === undefined ? "" : str(prompt)).trim();
        if (p.length === 0 || p.length > 20000) return fail("bad_prompt", "prompt 1–20000 karakter");
        const args = { prompt: p };
        if (options && options.system !== null && options.system !== undefined) {
          args.system = str(options.system);
          if (args.system.length > 4000) return fail("bad_system", "system en çok 4000 karakter");
        }
        return call("assistant.ask", args).then((a) => ({ text: a && typeof a.text === "string" ? a.text : "" }));
      },
    }),
    system: Object.freeze({ info: () => call("system.info") }),
    programs,
    idle,
    downloads: Object.freeze({
      save: async (name, data) => call("downloads.save", { name: str(name), base64: bytesToB64(await downloadBytes(data)) }),
    }),
    share: Object.freeze({
      share: pageOnly("share yalnız arayüzden", (data) => {
        const d = data || {};
        const args = {};
        for (const k of ["title", "text", "url"]) if (d[k] !== null && d[k] !== undefined) args[k] = str(d[k]);
        if (Array.isArray(d.files) && d.files.length) args.files = d.files.map((f) => ({ name: f && f.name ? str(f.name) : "" }));
        return call("share.share", args);
      }),
    }),
    print: pageOnly("print yalnız arayüzden", () => call("print").then(() => {
      if (!printFn) throw new VelornError({ code: "unsupported", message: "Yazdırma yok" });
      printFn();
      return null;
    })),
    sensors: Object.freeze({ request: pageOnly("sensors yalnız arayüzden", () => call("sensors.request")) }),
    vibrate: pageOnly("vibrate yalnız arayüzden", (pattern) => call("vibrate").then(() => {
      if (g.navigator && typeof g.navigator.vibrate === "function") g.navigator.vibrate(pattern);
      return null;
    })),
    contacts: Object.freeze({ pick: (o) => call("contacts.pick", { multiple: !!(o && o.multiple), fields: o && o.fields }) }),
    serial,
    usb,
    bluetooth,
    nfc,
    ui,
  });
})();
