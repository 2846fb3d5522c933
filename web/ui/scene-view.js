// The scene viewer page ("/scene-view?m=<local monitor>"): opens its frames channel, attaches to its
// window's scene, shows the window's state, and sends the pointer and keys as input batches. Frames
// are counted here (document.body.dataset.frames); drawing them is the decoder's job.
(() => {
  "use strict";
  if (location.pathname !== "/scene-view") return;
  const monitor = new URLSearchParams(location.search).get("m") || "";
  const state = { win: null, frames: 0, pending: [], sending: false };

  function show() {
    document.title = "sahne · " + monitor;
    const w = state.win;
    document.body.dataset.state = w ? w.state : "";
    document.body.dataset.frames = String(state.frames);
    const label = document.getElementById("scene-state");
    if (label) label.textContent = w ? `${w.deviceName} · ${w.state}` : "";
  }

  function frameId() {
    const bytes = crypto.getRandomValues(new Uint8Array(16));
    return Array.from(bytes, (b) => b.toString(16).padStart(2, "0")).join("");
  }

  // [u32 length LE][message] records from the stream.
  async function readFrames(id) {
    const response = await fetch("velorn-frames://view/" + id);
    const reader = response.body.getReader();
    let buffer = new Uint8Array(0);
    for (;;) {
      const { value, done } = await reader.read();
      if (done) return;
      const joined = new Uint8Array(buffer.length + value.length);
      joined.set(buffer);
      joined.set(value, buffer.length);
      buffer = joined;
      while (buffer.length >= 4) {
        const n = new DataView(buffer.buffer, buffer.byteOffset).getUint32(0, true);
        if (buffer.length < 4 + n) break;
        state.frames += 1;
        buffer = buffer.slice(4 + n);
      }
      show();
    }
  }

  // One batch in flight at a time; events that come meanwhile go with the next one.
  function send(event) {
    state.pending.push(event);
    if (state.sending) return;
    state.sending = true;
    const flush = () => {
      const events = state.pending.splice(0, 4096);
      if (events.length === 0) {
        state.sending = false;
        return;
      }
      velorn.invoke("link_scene_input", { events }).catch(() => {}).finally(flush);
    };
    flush();
  }

  // KeyboardEvent.code to the keyboard usage (letters, digits, the common keys).
  function usage(code) {
    if (/^Key[A-Z]$/.test(code)) return 0x04 + code.charCodeAt(3) - 65;
    if (/^Digit[1-9]$/.test(code)) return 0x1e + code.charCodeAt(5) - 49;
    const named = { Digit0: 0x27, Enter: 0x28, Escape: 0x29, Backspace: 0x2a, Tab: 0x2b, Space: 0x2c,
      ArrowRight: 0x4f, ArrowLeft: 0x50, ArrowDown: 0x51, ArrowUp: 0x52, ControlLeft: 0xe0, ShiftLeft: 0xe1,
      AltLeft: 0xe2, MetaLeft: 0xe3, ControlRight: 0xe4, ShiftRight: 0xe5, AltRight: 0xe6, MetaRight: 0xe7 };
    return named[code];
  }

  async function start() {
    document.body.innerHTML = '<p id="scene-state"></p>';
    document.body.dataset.scene = monitor;
    velorn.listen("link:scene-win", (payload) => {
      if (payload && payload.localMonitorId !== undefined) state.win = payload;
      show();
    });
    const id = frameId();
    const frames = readFrames(id);
    try {
      const reply = await velorn.invoke("link_scene_attach", { frames: id });
      state.win = reply.win;
      document.body.dataset.attached = "1";
    } catch (e) {
      document.body.dataset.attached = String(e);
    }
    show();
    addEventListener("mousemove", (e) => send({ t: "win", x: e.clientX / innerWidth, y: e.clientY / innerHeight }));
    addEventListener("mousedown", (e) => send({ t: "button", button: [1, 3, 2][e.button] || 1, down: true }));
    addEventListener("mouseup", (e) => send({ t: "button", button: [1, 3, 2][e.button] || 1, down: false }));
    addEventListener("mouseleave", () => send({ t: "out" }));
    addEventListener("blur", () => send({ t: "blur" }));
    addEventListener("click", () => velorn.invoke("link_scene_focus", { on: true }).catch(() => {}));
    for (const [type, down] of [["keydown", true], ["keyup", false]]) {
      addEventListener(type, (e) => {
        const u = usage(e.code);
        if (u === undefined) return;
        e.preventDefault();
        send({ t: "key", usage: u, down, repeat: down && e.repeat });
      });
    }
    await frames.catch(() => {});
  }

  addEventListener("DOMContentLoaded", start);
})();
