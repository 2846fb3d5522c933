// The front end's road to native code: invoke(name, args) returns a promise answered by the command (a
// JSON value, or a Uint8Array for a command that answers bytes); listen(name, callback) receives events;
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

  async function invoke(command, args = {}, options = {}) {
    const bytes = isBytes(args);
    // JSON travels as plain text: a simple request, never held up by a preflight.
    const headers = Object.assign(
      { "Content-Type": bytes ? "application/octet-stream" : "text/plain;charset=UTF-8" },
      options.headers || {});
    const response = await fetch(IPC + encodeURIComponent(command), {
      method: "POST",
      headers,
      body: bytes ? args : JSON.stringify(args),
    });
    // A command that answers bytes says so in the content type; its promise gets them as they are.
    if (response.ok && mediaType(response) === "application/octet-stream") {
      return new Uint8Array(await response.arrayBuffer());
    }
    let text = await response.text();
    let ok = response.ok;
    // An answer sent while it was still being written that failed on the way ends in its rejection,
    // between two NUL characters (a JSON text holds none).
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
