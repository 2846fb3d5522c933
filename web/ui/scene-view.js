// The scene viewer page ("/scene-view?m=<local monitor>"): opens its frames channel, attaches to its
// window's scene, shows the window's state, and sends the pointer, the wheel (turned as the remote
// view turns it) and keys as input batches. Frames and decoded pictures are counted in
// document.body.dataset (frames, decoded).
(() => {
  "use strict";
  if (location.pathname !== "/scene-view") return;
  const monitor = new URLSearchParams(location.search).get("m") || "";
  const state = { win: null, frames: 0, decoded: 0, firstDrawn: 0, pending: [], sending: false };

  function show() {
    document.title = "sahne · " + monitor;
    const w = state.win;
    document.body.dataset.state = w ? w.state : "";
    document.body.dataset.frames = String(state.frames);
    document.body.dataset.decoded = String(state.decoded);
    const label = document.getElementById("scene-state");
    if (label) label.textContent = w ? `${velornText.shown(w.deviceName)} · ${w.state}` : "";
  }

  // The window's one monitor, decoded and drawn over the whole window.
  function frameView() {
    return new velornVideo.FrameView(document.body, {
      single: true,
      needKey: () => velorn.invoke("link_scene_keyframe", {}).catch(() => {}),
      // Another stream in this window (the frames channel says so in order, before its first frame):
      // its first picture is timed again (wall ms in dataset.firstDrawn).
      streamStart: () => {
        state.firstDrawn = 0;
      },
      failure: (_, error) => {
        document.body.dataset.failure = "view_decode_failed";
        console.error("scene view: decode: " + error);
      },
      drawn: () => {
        if (!state.firstDrawn) {
          state.firstDrawn = Date.now();
          document.body.dataset.firstDrawn = String(state.firstDrawn);
        }
        state.decoded += 1;
        if (state.decoded % 30 === 1) show();
      },
    });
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

  async function start() {
    document.body.innerHTML = '<p id="scene-state"></p>';
    document.body.style.cssText = "margin:0;background:#000;overflow:hidden";
    document.body.dataset.scene = monitor;
    const view = frameView();
    velorn.listen("link:scene-win", (payload) => {
      if (payload && payload.localMonitorId !== undefined) state.win = payload;
      show();
    });
    const id = velornVideo.channelId();
    const frames = velornVideo.readChannel(id, (m) => {
      state.frames += 1;
      view.handle(m);
    });
    try {
      const reply = await velorn.invoke("link_scene_attach", { frames: id });
      state.win = reply.win;
      document.body.dataset.attached = "1";
    } catch (e) {
      document.body.dataset.attached = String(e);
    }
    show();
    // A first decode in this page's process sets the media engine up, so a window made ahead has it
    // ready when its scene is shown.
    velornVideo.probe().catch(() => {});
    addEventListener("mousemove", (e) => send({ t: "win", x: e.clientX / innerWidth, y: e.clientY / innerHeight }));
    addEventListener("mousedown", (e) => send({ t: "button", button: [1, 3, 2][e.button] || 1, down: true }));
    addEventListener("mouseup", (e) => send({ t: "button", button: [1, 3, 2][e.button] || 1, down: false }));
    addEventListener("wheel", (e) => {
      e.preventDefault();
      send(Object.assign({ t: "wheel" }, velornWheel.turn(e)));
    }, { passive: false });
    addEventListener("mouseleave", () => send({ t: "out" }));
    addEventListener("blur", () => send({ t: "blur" }));
    addEventListener("click", () => velorn.invoke("link_scene_focus", { on: true }).catch(() => {}));
    for (const [type, down] of [["keydown", true], ["keyup", false]]) {
      addEventListener(type, (e) => {
        const u = velornKeys.usage(e.code);
        if (u === undefined) return;
        e.preventDefault();
        send({ t: "key", usage: u, down, repeat: down && e.repeat });
      });
    }
    await frames.catch(() => {});
  }

  addEventListener("DOMContentLoaded", start);
})();
