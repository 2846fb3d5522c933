// The front end's road to native code: invoke(name, args, options) returns a promise answered by the
// command (a JSON value, or a Uint8Array for a command that answers bytes; options: headers, a signal
// that ends the request, onRows for the runs of an answer in rows as they arrive); listen(name, callback) receives events;
// a Channel streams messages from one command to a callback.
(() => {
  "use strict";
  const IPC = "velorn-ipc://localhost/";
  const listeners = new Map();
  let nextChannel = 1;

  function isBytes(value) {
    return value instanceof ArrayBuffer || ArrayBuffer.isView(value);
  }

  function mediaType(response) {
    return (response.headers.get("Content-Type") || "").split(";")[0].trim().toLowerCase();
  }

  // An answer that arrives as rows names in this header the member of its object whose array they fill.
  const ROWS_HEADER = "velorn-answer-rows";

  // The promise's value from an answer's whole text. An answer sent while it was still being written that
  // failed on the way ends in its rejection, between two NUL characters (a JSON text holds none).
  function settle(text, ok) {
    if (ok && text.charCodeAt(text.length - 1) === 0) {
      text = text.slice(text.lastIndexOf("\0", text.length - 2) + 1, -1);
      ok = false;
    }
    let value;
    try {
      value = text === "" ? null : JSON.parse(text);
    } catch (e) {
      value = text;
    }
    if (ok) return value;
    throw value;
  }

  // Elements of an array, from a run of its text between two newlines (after the first, a leading comma).
  function parseRun(run) {
    run = run.trimStart();
    if (run.startsWith(",")) run = run.slice(1);
    return run.trim() === "" ? [] : JSON.parse("[" + run + "]");
  }

  // An answer whose newlines mark runs of rows (see ROWS_HEADER): the text before the first newline opens
  // the rows array of member `member`; each newline after it ends a run, parsed as soon as it is there;
  // the text after the last one ends the array and the answer. The value is the one JSON.parse of the
  // whole text gives. `onRows(rows, head)`, when given, sees each run as soon as it is parsed, with the
  // text that opened the array.
  async function readRows(response, member, onRows) {
    const reader = response.body.getReader();
    const decoder = new TextDecoder();
    const runs = [];
    let head = null;
    let open = [];  // decoded text after the last newline
    let whole = false;  // a NUL came: the rest is read as it is, a failure at its end
    try {
      for (;;) {
        const { done, value } = await reader.read();
        if (done) break;
        const text = decoder.decode(value, { stream: true });
        const end = whole ? -1 : text.lastIndexOf("\n");
        if (end < 0) {
          open.push(text);
          continue;
        }
        let ready = open.join("") + text.slice(0, end);
        open = [text.slice(end + 1)];
        if (ready.includes("\0")) {
          open.unshift(ready + text.slice(end, end + 1));
          whole = true;
          continue;
        }
        if (head === null) {
          const first = ready.indexOf("\n");
          head = first < 0 ? ready : ready.slice(0, first);
          ready = first < 0 ? "" : ready.slice(first + 1);
        }
        const run = parseRun(ready);
        runs.push(run);
        if (onRows && run.length) onRows(run, head);
      }
    } catch (e) {
      reader.cancel().catch(() => {});
      throw e;
    }
    open.push(decoder.decode());
    let tail = open.join("");
    if (tail.charCodeAt(tail.length - 1) === 0) return settle((head === null ? "" : head) + tail, true);
    // Its rows always begin after a newline: an answer cut before that is no value.
    if (head === null) throw new SyntaxError("the answer ends before its rows");
    tail = tail.trimStart();
    if (tail.startsWith(",")) tail = tail.slice(1);
    const value = JSON.parse(head + tail);
    const last = value === null || typeof value !== "object" ? undefined : value[member];
    if (!Array.isArray(last)) throw new SyntaxError("the answer's rows are not an array");
    const rows = runs.length ? [].concat(...runs, last) : last;
    Object.defineProperty(value, member, { value: rows, writable: true, enumerable: true, configurable: true });
    return value;
  }

  // The window's message road: a relay of the shell's in the window's top page takes the calls of the
  // commands it may (by cancelling their event) and answers each with an event, "<id>\n" then a mark
  // ("1" a value, "0" a rejection, "2" bytes in base64) and the answer's text. Calls it leaves go as
  // requests.
  const messageCalls = new Map();
  // Ids of this bridge's own: the answer events of the document reach every bridge loaded into it.
  const messagePrefix = crypto.getRandomValues(new Uint32Array(2)).join("-") + ":";
  let nextMessageCall = 1;
  document.addEventListener("velorn-ipc-answer", (event) => {
    const text = event.detail;
    if (typeof text !== "string") return;
    const cut = text.indexOf("\n");
    const id = text.slice(0, cut);
    const answered = messageCalls.get(id);
    if (!answered) return;
    messageCalls.delete(id);
    answered(text.slice(cut + 1));
  });

  function fromMessage(text) {
    if (text[0] === "2") return Uint8Array.from(atob(text.slice(1)), (c) => c.charCodeAt(0));
    return settle(text.slice(1), text[0] === "1");
  }

  // The answer's promise, or null when no relay took the call.
  function byMessage(command, body) {
    if (command.includes("\n")) return null;
    const id = messagePrefix + nextMessageCall++;
    const answer = new Promise((resolve) => messageCalls.set(id, resolve));
    const call = new CustomEvent("velorn-ipc-call", { cancelable: true, detail: id + "\n" + command + "\n" + body });
    if (document.dispatchEvent(call)) {
      messageCalls.delete(id);
      return null;
    }
    return answer.then(fromMessage);
  }

  async function invoke(command, args = {}, options = {}) {
    const bytes = isBytes(args);
    const body = bytes ? args : JSON.stringify(args);
    if (typeof body === "string" && !options.headers && !options.signal && !options.onRows) {
      const answer = byMessage(String(command), body);
      if (answer) return answer;
    }
    // JSON travels as plain text: a simple request, never held up by a preflight.
    const headers = Object.assign(
      { "Content-Type": bytes ? "application/octet-stream" : "text/plain;charset=UTF-8" },
      options.headers || {});
    // An aborted signal ends the request: a command that writes its answer in pieces then learns that
    // the page no longer reads it.
    const response = await fetch(IPC + encodeURIComponent(command), {
      method: "POST",
      headers,
      body,
      signal: options.signal,
    });
    if (response.ok) {
      // A command that answers bytes says so in the content type; its promise gets them as they are.
      if (mediaType(response) === "application/octet-stream") return new Uint8Array(await response.arrayBuffer());
      // The body is looked at only for an answer in rows: reading `response.body` makes it a stream,
      // which every other answer's text would then be read through, at a cost on each call.
      const member = response.headers.get(ROWS_HEADER);
      if (member && response.body) return readRows(response, member, options.onRows);
    }
    return settle(await response.text(), response.ok);
  }

  function listen(event, callback) {
    if (!listeners.has(event)) listeners.set(event, new Set());
    listeners.get(event).add(callback);
    return () => listeners.get(event)?.delete(callback);
  }

  class Channel {
    constructor(onmessage) {
      this.id = nextChannel++;
      this.onmessage = onmessage || (() => {});
      listen("__channel:" + this.id, (message) => this.onmessage(message));
    }
    toJSON() {
      return { __velornChannel: this.id };
    }
  }

  // Called by the shell for every event sent to this window.
  window.__velornEvent = (event, payload) => {
    for (const callback of listeners.get(event) || []) {
      try {
        callback(payload);
      } catch (e) {
        console.error(e);
      }
    }
  };

  window.velorn = Object.freeze({ invoke, listen, Channel });
})();
