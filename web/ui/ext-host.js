// The shell page's side of extension frames: a frame key for each frame, a MessageChannel handed over
// with vl:init, and every call of the frame forwarded to ext_call. The extension id and the reserved
// facts (owner, gesture, confirmation) come from what this page knows of the frame, never from the
// frame's messages.
(() => {
  "use strict";
  const ORIGIN = "velorn-ext://localhost";
  const frames = new Map();  // contentWindow -> {extId, key, port}

  async function open(container, extId, page = "index.html", presentation = "page") {
    const installs = await velorn.invoke("ext_list");
    const install = (installs || []).find((i) => i.id === extId);
    if (!install) throw new Error("uzantı yok");
    const key = await velorn.invoke("ext_frame_key", { extId, presentation });
    const frame = document.createElement("iframe");
    frame.setAttribute("sandbox", "allow-scripts allow-same-origin");
    // The back end decides each device request of the window (every frame shown must hold it).
    frame.setAttribute("allow", "camera; microphone; display-capture");
    frame.dataset.extId = extId;
    frame.dataset.key = key;
    const channel = new MessageChannel();
    const entry = { extId, key, port: channel.port1, frame, ready: false };
    channel.port1.onmessage = (event) => forward(entry, event.data || {});
    frame.addEventListener("load", () => {
      if (!frame.contentWindow) return;
      frames.set(frame.contentWindow, entry);
      frame.contentWindow.postMessage({ type: "vl:init", ctx: { extId, presentation, theme: "dark" } }, "*",
                                      [channel.port2]);
    }, { once: true });
    frame.src = `${ORIGIN}/${encodeURIComponent(extId)}/${encodeURIComponent(install.version)}/${page}?vl=${key}`;
    container.appendChild(frame);
    return frame;
  }

  async function forward(entry, message) {
    if (message.t !== "call" || typeof message.method !== "string") return;
    let reply;
    try {
      const result = await velorn.invoke("ext_call", {
        extId: entry.extId, method: message.method,
        args: message.args === undefined ? null : message.args, owner: entry.key,
      });
      reply = { t: "res", id: message.id, ok: true, result };
    } catch (error) {
      reply = { t: "res", id: message.id, ok: false, error };
    }
    entry.port.postMessage(reply);
  }

  // A frame's announcement: its page token goes back to the back end for the frame it was issued to.
  window.addEventListener("message", (event) => {
    const entry = frames.get(event.source);
    const data = event.data;
    if (!entry || !data || data.type !== "vl:ready" || typeof data.tok !== "string") return;
    velorn.invoke("ext_frame_ready", { extId: entry.extId, key: entry.key, tok: data.tok }).then((ok) => {
      entry.ready = ok === true;
      entry.frame.dataset.ready = entry.ready ? "1" : "0";
    }, () => {});
  });

  // Events of an extension reach its frames in this window as {t: "event", name, payload}.
  function deliver(extId, name, payload, key) {
    for (const entry of frames.values()) {
      if (entry.extId !== extId || (key !== undefined && entry.key !== key)) continue;
      entry.port.postMessage({ t: "event", name, payload });
    }
  }
  velorn.listen("ext:realtime", (p) => { if (p && typeof p.name === "string") deliver(p.extId, p.name, p.payload); });
  velorn.listen("ext:shortcut", (p) => { if (p) deliver(p.extId, "shortcut", { accelerator: p.accelerator }); });
  // An idle watcher is one frame's (its key), or the page's as a whole ("ui").
  velorn.listen("ext:idle", (p) => {
    if (p) deliver(p.extId, "idle", { idle: p.idle }, p.owner === "ui" ? undefined : p.owner);
  });

  // The picture-in-picture route "/pip/<extension id>/<page id>": this window hosts one page.
  function pipRoute() {
    const m = /^\/pip\/([^/]+)\/([a-z0-9-]{1,30})$/.exec(location.pathname);
    if (!m) return;
    const extId = decodeURIComponent(m[1]);
    const start = async () => {
      const installs = await velorn.invoke("ext_list");
      const install = (installs || []).find((i) => i.id === extId);
      const entry = install && install.manifest && install.manifest.entry && install.manifest.entry.ui;
      document.body.replaceChildren();
      document.body.dataset.pip = extId;
      const frame = await open(document.body, extId, entry || "index.html", "pip");
      frame.style.cssText = "border:0;width:100vw;height:100vh;display:block";
      frame.dataset.page = m[2];
    };
    if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", start, { once: true });
    else start();
  }

  window.velornExt = Object.freeze({ open });
  pipRoute();
})();
