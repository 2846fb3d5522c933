// The main window's remote view: `velornView.start(deviceId, monitors, container)` opens a frame
// channel, starts the view, draws each requested monitor in `container` (velornVideo), tells the back
// end the picture area's size, asks for key frames when a decoder needs one and forwards the pointer
// and keys over a monitor's picture. At load the main page runs the decoding trial and reports it
// (link_caps_report_view).
(() => {
  "use strict";

  // KeyboardEvent.code to the keyboard's usage, for every key the input channel takes a code of (the
  // keypad and the keys of ISO and Japanese keyboards among them, so that none is lost on the way);
  // the scene viewer takes it from here too.
  const NAMED = { Digit0: 0x27, Enter: 0x28, Escape: 0x29, Backspace: 0x2a, Tab: 0x2b, Space: 0x2c,
    Minus: 0x2d, Equal: 0x2e, BracketLeft: 0x2f, BracketRight: 0x30, Backslash: 0x31, Semicolon: 0x33,
    Quote: 0x34, Backquote: 0x35, Comma: 0x36, Period: 0x37, Slash: 0x38, CapsLock: 0x39,
    PrintScreen: 0x46, ScrollLock: 0x47, Pause: 0x48, Insert: 0x49, Home: 0x4a, PageUp: 0x4b, Delete: 0x4c,
    End: 0x4d, PageDown: 0x4e, ArrowRight: 0x4f, ArrowLeft: 0x50, ArrowDown: 0x51, ArrowUp: 0x52,
    NumLock: 0x53, NumpadDivide: 0x54, NumpadMultiply: 0x55, NumpadSubtract: 0x56, NumpadAdd: 0x57,
    NumpadEnter: 0x58, Numpad0: 0x62, NumpadDecimal: 0x63, IntlBackslash: 0x64, ContextMenu: 0x65,
    NumpadEqual: 0x67, NumpadComma: 0x85, IntlRo: 0x87, KanaMode: 0x88, IntlYen: 0x89, Convert: 0x8a,
    NonConvert: 0x8b, Lang1: 0x90, Lang2: 0x91, ControlLeft: 0xe0, ShiftLeft: 0xe1, AltLeft: 0xe2,
    MetaLeft: 0xe3, ControlRight: 0xe4, ShiftRight: 0xe5, AltRight: 0xe6, MetaRight: 0xe7 };
  function usage(code) {
    let m = /^Key([A-Z])$/.exec(code);
    if (m) return 0x04 + m[1].charCodeAt(0) - 65;
    if ((m = /^Digit([1-9])$/.exec(code))) return 0x1e + Number(m[1]) - 1;
    if ((m = /^Numpad([1-9])$/.exec(code))) return 0x59 + Number(m[1]) - 1;
    if ((m = /^F([1-9]|1[0-9]|2[0-4])$/.exec(code))) {
      const n = Number(m[1]);
      return n <= 12 ? 0x3a + n - 1 : 0x68 + n - 13;
    }
    return Object.prototype.hasOwnProperty.call(NAMED, code) ? NAMED[code] : undefined;
  }
  window.velornKeys = Object.freeze({ usage });

  // A wheel event as the wire turns a wheel: 120 units a notch, positive to the right and away from the
  // user. The engine's wheelDelta is in that unit (positive to the left and away); its deltaX and
  // deltaY are pixels of its own scrolling (86 a notch in this engine), positive to the right and
  // towards the user, and go only where it gives no wheelDelta. The scene viewer turns it the same way.
  function wheelTurn(e) {
    if (typeof e.wheelDeltaX === "number" && typeof e.wheelDeltaY === "number" && (e.wheelDeltaX || e.wheelDeltaY)) {
      return { dx: Math.round(-e.wheelDeltaX), dy: Math.round(e.wheelDeltaY) };
    }
    const unit = e.deltaMode === 1 ? 40 : e.deltaMode === 2 ? 120 : 1;
    return { dx: Math.round(e.deltaX * unit), dy: Math.round(-e.deltaY * unit) };
  }
  window.velornWheel = Object.freeze({ turn: wheelTurn });

  if (location.pathname === "/scene-view") return;

  let lastReport = null;

  async function reportDecoding(failure) {
    try {
      if (!lastReport) lastReport = await velornVideo.probe();
      const report = failure ? Object.assign({}, lastReport, { decodeOk: false, error: failure }) : lastReport;
      await velorn.invoke("link_caps_report_view", { report });
      document.body.dataset.viewDecode = report.decodeOk ? "ok" : "failed";
      if (report.error) document.body.dataset.viewDecodeError = report.error;
    } catch (e) {
      // a refused or failed report leaves the page as it is
    }
  }

  // Events go in batches, one call in flight; those that come meanwhile go with the next one.
  function batcher(deviceId) {
    const pending = [];
    let sending = false;
    const flush = () => {
      const events = pending.splice(0, 4096);
      if (events.length === 0) {
        sending = false;
        return;
      }
      velorn.invoke("link_view_input", { deviceId, events }).catch(() => {}).finally(flush);
    };
    return (event) => {
      pending.push(event);
      if (sending) return;
      sending = true;
      flush();
    };
  }

  // A point across the picture (0 to 1) as 0 to 65,535 on the wire. The peer puts its pointer on pixel
  // trunc(n × (W − 1) / 65,535) of its W-pixel monitor, so the picture's pixel under the point goes as
  // the least n that names it: every pixel is reached, the last one too. Without the picture's size
  // (nothing drawn yet) the fraction itself goes.
  function wire(f, size) {
    if (!(size > 1)) return Math.max(0, Math.min(65535, Math.round(f * 65535)));
    const pixel = Math.max(0, Math.min(size - 1, Math.floor(f * size)));
    return Math.min(65535, Math.ceil((pixel * 65535) / (size - 1)));
  }

  async function start(deviceId, monitors, container) {
    const state = { deviceId, monitors: monitors.slice(), stopped: false };
    const send = batcher(deviceId);
    const view = new velornVideo.FrameView(container, {
      needKey: (monitor) => velorn.invoke("link_view_keyframe", { deviceId, monitor }).catch(() => {}),
      failure: (monitor, error) => reportDecoding(String(error)),
      element: (monitor) => {
        const element = document.createElement("div");
        element.className = "view-monitor";
        element.tabIndex = 0;
        // Absolute pointer positions name the monitor by its place in the requested list, from 1.
        const screen = () => state.monitors.indexOf(monitor) + 1;
        const at = (e) => {
          const canvas = element.querySelector("canvas");
          const shown = velornVideo.pictureRect(canvas);
          const [w, h] = (canvas.dataset.picture || "").split("x").map(Number);
          return { x: wire((e.clientX - shown.left) / shown.width, w), y: wire((e.clientY - shown.top) / shown.height, h) };
        };
        element.addEventListener("mousemove", (e) => {
          if (screen() > 0) send(Object.assign({ t: "abs", screen: screen() }, at(e)));
        });
        element.addEventListener("mousedown", (e) => {
          element.focus();
          send({ t: "button", button: [1, 3, 2][e.button] || 1, down: true });
        });
        element.addEventListener("mouseup", (e) => send({ t: "button", button: [1, 3, 2][e.button] || 1, down: false }));
        element.addEventListener("wheel", (e) => {
          e.preventDefault();
          send(Object.assign({ t: "wheel" }, wheelTurn(e)));
        }, { passive: false });
        element.addEventListener("mouseleave", () => send({ t: "out" }));
        element.addEventListener("blur", () => send({ t: "blur" }));
        for (const [type, down] of [["keydown", true], ["keyup", false]]) {
          element.addEventListener(type, (e) => {
            const u = usage(e.code);
            if (u === undefined) return;
            e.preventDefault();
            send({ t: "key", usage: u, down, repeat: down && e.repeat });
          });
        }
        container.append(element);
        return element;
      },
    });
    const channel = velornVideo.attach(view);
    let off = () => {};
    const resize = new ResizeObserver(() => {
      const w = Math.round(container.clientWidth * devicePixelRatio);
      const h = Math.round(container.clientHeight * devicePixelRatio);
      velorn.invoke("link_view_size", { deviceId, w, h }).catch(() => {});
    });
    // The view's decoders, pictures and listeners go with the view, whichever side ended it.
    let released = false;
    const release = () => {
      if (released) return;
      released = true;
      off();
      resize.disconnect();
      view.close();
    };
    off = velorn.listen("link:view", (p) => {
      if (!p || p.deviceId !== deviceId) return;
      if (p.kind === "tracks") {
        state.monitors = p.monitors.slice();
        view.keep(state.monitors);
      } else if (p.kind === "stopped") {
        state.stopped = true;
        state.reason = p.reason || null;
        container.dataset.stopped = state.reason || "user";
        release();
      } else if (p.kind === "state") {
        const el = container.querySelector(`[data-monitor="${CSS.escape(p.monitor)}"]`);
        if (el) el.dataset.code = String(p.code);
      }
    });
    resize.observe(container);
    try {
      await velorn.invoke("link_view_start", { deviceId, monitors, frames: channel.id });
    } catch (e) {
      release();
      throw e;
    }
    return {
      view,
      state,
      input: send,
      async stop() {
        off();
        resize.disconnect();
        await velorn.invoke("link_view_stop", { deviceId }).catch(() => {});
        release();
      },
    };
  }

  window.velornView = Object.freeze({ start, reportDecoding, usage });
  // Only the main window's page reports: the same script in another window would be refused.
  const mainPage = location.pathname === "/" || location.pathname === "/index.html";
  if (mainPage) addEventListener("DOMContentLoaded", () => reportDecoding(null));
})();
