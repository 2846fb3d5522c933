// The shell page's side of extension frames: a frame key for each frame, a MessageChannel handed over
// with vl:init, and every call of the frame forwarded to ext_call. The extension id and the reserved
// facts (owner, gesture, confirmation) come from what this page knows of the frame, never from the
// frame's messages.
(() => {
  "use strict";
  const ORIGIN = "velorn-ext://localhost";
  const frames = new Map();  // contentWindow -> {extId, key, port}

  // `place` puts the new frame into the page (else it goes last in `container`). `secure`: the frame
  // shows a Secure Area file of the extension's secure session; its calls take the session's road.
  async function open(container, extId, page = "index.html", presentation = "page", place = null, secure = false) {
    // Both questions at once: the back end issues a key only for an installed extension.
    const listing = velorn.invoke("ext_list");
    const keying = velorn.invoke("ext_frame_key", { extId, presentation });
    keying.catch(() => {});  // read below, or not needed
    const installs = await listing;
    const install = (installs || []).find((i) => i.id === extId);
    if (!install) throw new Error("uzantı yok");
    const key = await keying;
    const frame = document.createElement("iframe");
    // Without allow-same-origin each frame has an opaque origin of its own: the frames of two extensions
    // (all served from one scheme origin) cannot reach each other's documents, SDK ports or storage.
    frame.setAttribute("sandbox", "allow-scripts");
    // The back end decides each device request of the window (every frame shown must hold it). The
    // frame's origin is opaque, which a bare feature name (the frame's src origin) would not match.
    frame.setAttribute("allow", "camera *; microphone *; display-capture *");
    frame.dataset.extId = extId;
    frame.dataset.key = key;
    const channel = new MessageChannel();
    const entry = { extId, key, port: channel.port1, frame, ready: false, chooser: null, secure: secure === true,
                    visible: null, seen: false, reported: null, dirty: false, container, page, presentation };
    // Calls wait for the first visibility report, so none is judged on the back end's default.
    entry.reported = new Promise((resolve) => { entry.firstSight = resolve; });
    channel.port1.onmessage = (event) => forward(entry, event.data || {});
    watch(entry);
    // The port goes to the page once it has announced itself with the token it was served with (see
    // the "vl:ready" listener): the frame's origin is opaque, so no target origin can name it, and a
    // document the frame was navigated to instead never holds that token.
    // Calls and their answers travel as window messages, which the engine passes within the process,
    // where each port message goes through another process and back (half a millisecond a call). A
    // call counts only from the frame's window with the secret that came with the port: a document
    // the frame was navigated to never holds it.
    entry.secret = callSecret();
    entry.init = () => ({ type: "vl:init", ctx: { extId, presentation, theme: "dark" }, s: entry.secret });
    entry.port2 = channel.port2;
    entry.loads = 0;
    frame.addEventListener("load", () => {
      entry.loads += 1;
      if (frame.contentWindow && !entry.gone) frames.set(frame.contentWindow, entry);
    });
    // The page is a file's path in the package: each of its names is encoded, so a "#", "?" or "%" in
    // one is part of that name, not of the address.
    const path = String(page).split("/").map(encodeURIComponent).join("/");
    frame.src = `${ORIGIN}/${encodeURIComponent(extId)}/${encodeURIComponent(install.version)}/${path}?vl=${key}`;
    if (place) place(frame);
    else container.appendChild(frame);
    return frame;
  }

  // A page's request() of a device kind is answered here: the application's own chooser.
  const REQUESTS = {
    "serial.request": "serial", "usb.request": "usb", "usb.hid.request": "hid", "bluetooth.request": "bluetooth",
  };
  const KIND_TITLE = { serial: "Seri port", usb: "USB cihazı", hid: "HID cihazı", bluetooth: "Bluetooth cihazı" };
  // A row takes no click until it has been shown this long in its place: a page may open the chooser,
  // or a scan add a row (or move one under the pointer, above or by a reorder), just where the user is
  // about to click.
  const ARM_MS = 500;

  // Shows the rows of ext_hw_list (a device's name and detail as velornText shows them); resolves with
  // the device handle, or null when the user cancels. Bluetooth rows grow while the scan runs: the
  // list is asked again every 1500 ms. A page has one chooser at a time: a request while its chooser
  // is open gets null at once, as a cancelled one does, and opens nothing.
  function choose(entry, kind, filters) {
    if (entry.chooser) return Promise.resolve(null);
    return new Promise((resolve, reject) => {
      const dialog = document.createElement("dialog");
      dialog.className = "vl-chooser";
      dialog.dataset.kind = kind;
      const title = document.createElement("h2");
      title.textContent = KIND_TITLE[kind] + " seç";
      const list = document.createElement("ul");
      const note = document.createElement("p");
      const cancel = document.createElement("button");
      cancel.type = "button";
      cancel.textContent = "Vazgeç";
      dialog.append(title, list, note, cancel);
      document.body.appendChild(dialog);
      let timer = null;
      let done = false;
      const placed = [];  // by position: {row, since}: the device shown there, and since when
      const finish = (fn, value) => {
        if (done) return;
        done = true;
        entry.chooser = null;
        if (timer) clearInterval(timer);
        if (kind === "bluetooth") velorn.invoke("ext_hw_scan_stop", { extId: entry.extId }).catch(() => {});
        dialog.close();
        dialog.remove();
        fn(value);
      };
      const render = (rows) => {
        list.replaceChildren();
        placed.length = Math.min(placed.length, rows.length);
        for (const [at, row] of rows.entries()) {
          const item = document.createElement("li");
          const pick = document.createElement("button");
          pick.type = "button";
          pick.dataset.pick = row.pick;
          // Another device in this place (new, moved, or the one before it went) waits again. A pick is
          // new each listing; a row id stays with its device.
          const device = typeof row.row === "string" ? row.row : row.pick;
          if (!placed[at] || placed[at].row !== device) placed[at] = { row: device, since: performance.now() };
          const wait = placed[at].since + ARM_MS - performance.now();
          if (wait > 0) {
            pick.disabled = true;
            setTimeout(() => { pick.disabled = false; }, wait);
          }
          const name = document.createElement("strong");
          name.textContent = velornText.shown(row.name);
          const detail = document.createElement("small");
          detail.textContent = velornText.shown(row.detail, 160);
          pick.append(name, document.createElement("br"), detail);
          pick.addEventListener("click", () => {
            velorn.invoke("ext_hw_choose", { extId: entry.extId, owner: entry.key, pick: row.pick })
              .then((handle) => finish(resolve, handle), (error) => {
                // A peer drives the pointer: the chooser stays for the user's own click.
                if (error && error.code === "remote_input") note.textContent = String(error.message || "");
                else finish(reject, error);
              });
          });
          item.appendChild(pick);
          list.appendChild(item);
        }
        note.textContent = rows.length ? "" : (kind === "bluetooth" ? "Aranıyor…" : "Cihaz bulunamadı");
      };
      const refresh = () => velorn.invoke("ext_hw_list", { extId: entry.extId, kind, filters })
        .then((rows) => { if (!done) render(rows || []); }, (error) => finish(reject, error));
      cancel.addEventListener("click", () => finish(resolve, null));
      dialog.addEventListener("cancel", (event) => { event.preventDefault(); finish(resolve, null); });
      entry.chooser = () => finish(resolve, null);
      dialog.showModal();
      refresh();
      if (kind === "bluetooth") timer = setInterval(refresh, 1500);
    });
  }

  // Visibility: a frame is shown while it lies in the viewport of a page that is itself visible. Each
  // change goes to the back end in order; the calls of the frame wait for the reports before them.
  const watched = new Map();  // frame element -> entry
  // A frame that only touches the viewport's edge intersects it with no area: the person sees none of
  // it, so it counts as hidden; the second threshold brings the report when its first pixels show.
  const sight = new IntersectionObserver((records) => {
    for (const record of records) {
      const entry = watched.get(record.target);
      if (!entry) continue;
      const area = record.intersectionRect.width * record.intersectionRect.height;
      entry.seen = record.isIntersecting && area > 0;
      report(entry);
    }
  }, { threshold: [0, 0.001] });
  document.addEventListener("visibilitychange", () => { for (const entry of watched.values()) report(entry); });

  function report(entry) {
    const visible = entry.seen && document.visibilityState === "visible";
    if (entry.visible === visible) return;
    entry.visible = visible;
    const args = { extId: entry.extId, key: entry.key, visible };
    entry.reported = entry.reported.then(() => velorn.invoke("ext_frame_visible", args)).then((ok) => {
      if (ok === true) entry.frame.dataset.visible = visible ? "1" : "0";
    }, () => {});
    if (entry.firstSight) {
      entry.firstSight();
      entry.firstSight = null;
    }
    // A hidden frame holds no wake lock.
    if (!visible) dropWakeLock(entry, true);
  }

  // Gestures: a frame's call follows a user gesture only while this page holds a transient user
  // activation (which the engine passes up from the frame the user acted in) that can only have come
  // from that frame: the frame has the focus and the pointer (its hover state here), and no input of
  // this page's own is recent enough to be the activation. What the frame says of itself counts for
  // nothing, and a frame that takes the focus by script gains nothing from a click beside it.
  const ACTIVATION_SPAN_MS = 6000;  // longer than the engine keeps an activation
  let ownInputAt = -Infinity;
  for (const type of ["pointerdown", "mousedown", "pointerup", "keydown", "touchstart", "touchend"]) {
    window.addEventListener(type, (event) => { if (event.isTrusted) ownInputAt = performance.now(); }, true);
  }

  function watch(entry) {
    const frame = entry.frame;
    watched.set(frame, entry);
    sight.observe(frame);
  }

  function unwatch(frame) {
    watched.delete(frame);
    sight.unobserve(frame);
  }

  function gestureOf(entry) {
    const activation = navigator.userActivation;
    return !!(activation && activation.isActive && document.hasFocus() && document.activeElement === entry.frame &&
              entry.frame.matches(":hover") && entry.visible === true &&
              performance.now() - ownInputAt >= ACTIVATION_SPAN_MS);
  }

  // The methods whose back end acts on the gesture: each such call uses the activation up, so one
  // click or key allows one of them, not every call made while the engine still counts it active.
  const GESTURE_METHODS = new Set(["programs.call"]);

  // Consumes the transient activation of the whole frame tree (this page's and the frames'), as the
  // engine's own activation-gated APIs do: an input's picker asked for outside the page consumes it
  // and shows nothing.
  function consumeActivation() {
    try {
      const probe = document.createElement("input");
      probe.type = "text";
      probe.showPicker();
    } catch (e) {
      // No activation left to consume.
    }
    return !(navigator.userActivation && navigator.userActivation.isActive);
  }

  // Methods this page answers for a frame itself: its wake lock and its location, its view and window,
  // and those whose work has no road to the back end here.
  const OWN = {
    "wakeLock.request": wakeLockRequest, "wakeLock.release": wakeLockRelease, "location.get": locationGet,
    "ui.close": uiClose, "ui.setDirty": uiSetDirty, "ui.widget.reload": widgetReload,
    "ui.pip.open": pipOpen, "ui.pip.close": (entry) => pipControl(entry, { action: "close" }),
    "ui.pip.setSize": (entry, args) => pipControl(entry, { action: "size", width: numberOr(args, "width"),
                                                          height: numberOr(args, "height") }),
    "ui.pip.setAlwaysOnTop": (entry, args) => pipControl(entry, { action: "alwaysOnTop",
                                                                on: !(args && args.on === false) }),
    "ui.pip.post": pipPost,
    // Extensions are installed and removed by the user in the application's own views, never by
    // another extension; nor is there a picker of the user's cloud files or a purge of plain history here.
    "addons.store": unsupported("addons.store yalnız arayüzden"),
    "addons.install": unsupported("addons.install yalnız arayüzden"),
    "addons.uninstall": unsupported("addons.uninstall yalnız arayüzden"),
    "files.pickFromMyFiles": unsupported("pickFromMyFiles yalnız arayüzden çağrılır"),
    "files.suggestPurgePlainHistory": unsupported("suggestPurgePlainHistory yalnız arayüzden çağrılır"),
  };

  function unsupported(message) {
    return async () => { throw { code: "unsupported", message }; };
  }

  function numberOr(args, key) {
    const v = args && typeof args === "object" ? args[key] : undefined;
    return typeof v === "number" && Number.isFinite(v) ? v : undefined;
  }

  // A page with unsaved changes: leaving the window warns, and closing its view asks first.
  function uiSetDirty(entry, args) {
    entry.dirty = !!(args && args.dirty === true);
    return null;
  }
  window.addEventListener("beforeunload", (event) => {
    for (const entry of frames.values()) {
      if (entry.dirty) {
        event.preventDefault();
        event.returnValue = "";
        return;
      }
    }
  });

  const CLOSE_TEXTS = {
    title: { tr: "Kaydedilmemiş değişiklikler var", en: "There are unsaved changes" },
    text: (name) => ({ tr: `${name} kapatılırsa değişiklikleri kaybolur.`, en: `If ${name} closes, its changes are lost.` }),
    close: { tr: "Yine de kapat", en: "Close anyway" },
    stay: { tr: "Açık kalsın", en: "Keep it open" },
  };

  // In its own window the page closes the window; in the main window its view goes.
  async function uiClose(entry) {
    if (entry.presentation === "pip") {
      await velorn.invoke("ext_pip_control", { extId: entry.extId, action: "close" });
      return null;
    }
    if (entry.dirty && window.velornQuestions) {
      const lang = window.velornQuestions.lang();
      const name = velornText.shown(entry.extId, 60);
      const choice = await window.velornQuestions.choose("leave", entry.key, CLOSE_TEXTS.title[lang],
        CLOSE_TEXTS.text(name)[lang], [[CLOSE_TEXTS.close[lang], "close"], [CLOSE_TEXTS.stay[lang], "stay"]]);
      if (choice !== "close") return null;
    }
    if (entry.frame.isConnected) entry.frame.remove();
    return null;
  }

  // A new frame of the same page in the old one's place: the page starts again with a key of its own.
  async function widgetReload(entry) {
    const old = entry.frame;
    if (!old.isConnected) return null;
    const holder = document.createElement("span");
    old.replaceWith(holder);
    try {
      // Made in place: a frame moved after its insertion would be seen as removed.
      await open(entry.container, entry.extId, entry.page, entry.presentation, (frame) => {
        frame.style.cssText = old.style.cssText;
        if (old.dataset.page) frame.dataset.page = old.dataset.page;
        holder.replaceWith(frame);
      });
    } catch (e) {
      holder.remove();
      throw e;
    }
    return null;
  }

  async function pipOpen(entry, args) {
    const given = args && typeof args === "object" ? args : {};
    const opts = {};
    for (const [key, type] of [["page", "string"], ["title", "string"], ["width", "number"], ["height", "number"],
                               ["alwaysOnTop", "boolean"]]) {
      if (typeof given[key] === type) opts[key] = given[key];
    }
    await velorn.invoke("ext_pip_open", { extId: entry.extId, opts });
    return null;
  }

  async function pipControl(entry, args) {
    const sent = { extId: entry.extId };
    for (const [key, value] of Object.entries(args)) if (value !== undefined) sent[key] = value;
    await velorn.invoke("ext_pip_control", sent);
    return null;
  }

  // The extension's window hears the main window's page as the event "pip.message"; pages of the
  // application's own origin share the channel, extension frames never reach it.
  function pipChannel(extId) {
    return new BroadcastChannel("velorn-pip:" + extId);
  }
  async function pipPost(entry, args) {
    const msg = args && typeof args === "object" && "msg" in args ? args.msg : null;
    const channel = pipChannel(entry.extId);
    channel.postMessage(JSON.parse(JSON.stringify(msg === undefined ? null : msg)));
    channel.close();
    return null;
  }

  // The frames' wake locks (ext-screen-lock.js): the back end's record of each keeps the screen on.
  const screenLocks = window.velornScreenLocks({
    record: (entry, on, native) => velorn.invoke("ext_wake_lock", { extId: entry.extId, key: entry.key, on, native }),
  });

  function wakeLockRequest(entry) {
    return screenLocks.request(entry);
  }

  // `hidden`: the frame is no longer shown (or has gone).
  function dropWakeLock(entry, hidden = false) {
    screenLocks.drop(entry, hidden);
  }

  async function wakeLockRelease(entry) {
    dropWakeLock(entry);
    return null;
  }

  // The position is read here, in the main window, while a location session of the frame lives (the
  // back end allows the engine's request then); an approximate grant sees it rounded to 0.1 degree.
  const LOCATION_WAIT_MAX_MS = 60000;  // a session's life
  const GEO_ERRORS = {
    1: ["location_denied", "Konum izni verilmedi"],
    2: ["location_unavailable", "Konum alınamadı"],
    3: ["timeout", "Konum zamanında alınamadı"],
  };

  async function locationGet(entry, args) {
    const session = await velorn.invoke("ext_location_begin", { extId: entry.extId, key: entry.key });
    const opts = args && typeof args === "object" ? args : {};
    const ms = (v, fallback) => (typeof v === "number" && v >= 0 ? Math.min(v, LOCATION_WAIT_MAX_MS) : fallback);
    const precise = session.level === "precise";
    try {
      const position = await new Promise((resolve, reject) => {
        if (!navigator.geolocation) reject({ code: 2 });
        else navigator.geolocation.getCurrentPosition(resolve, reject, {
          enableHighAccuracy: precise, timeout: ms(opts.timeout, 30000), maximumAge: ms(opts.maximumAge, 0),
        });
      });
      const c = position.coords;
      const round = (v) => Math.round(v * 10) / 10;
      return {
        latitude: precise ? c.latitude : round(c.latitude),
        longitude: precise ? c.longitude : round(c.longitude),
        // Rounding to 0.1 degree moves a point by up to about 11 km.
        accuracy: precise ? c.accuracy : Math.max(c.accuracy, 11000),
        timestamp: position.timestamp,
        approximate: !precise,
      };
    } catch (e) {
      const known = e && GEO_ERRORS[e.code];
      if (!known) throw e;
      throw { code: known[0], message: known[1] };
    } finally {
      velorn.invoke("ext_location_end", { ticket: session.ticket }).catch(() => {});
    }
  }

  function callSecret() {
    const bytes = new Uint8Array(16);
    crypto.getRandomValues(bytes);
    return Array.from(bytes, (b) => b.toString(16).padStart(2, "0")).join("");
  }

  // A call from a frame's window: answered to that window while it still shows the document that
  // made the call (the frame did not load again since).
  window.addEventListener("message", (event) => {
    const data = event.data;
    if (!data || data.t !== "call") return;
    const entry = frames.get(event.source);
    if (!entry || entry.gone || entry.port2 || data.s !== entry.secret) return;
    const loads = entry.loads;
    const source = event.source;
    forward(entry, data, (reply) => {
      if (!entry.gone && entry.loads === loads && entry.frame.contentWindow === source) source.postMessage(reply, "*");
    });
  });

  async function forward(entry, message, answer = (reply) => entry.port.postMessage(reply)) {
    if (message.t !== "call" || typeof message.method !== "string") return;
    // Read and used up in the same turn: the frame's next call sees no activation until a new input.
    let gesture = gestureOf(entry);
    if (gesture && GESTURE_METHODS.has(message.method)) gesture = consumeActivation();
    let reply;
    try {
      await entry.reported;
      // The tables' own names only: an inherited one ("constructor", "__proto__") is neither a device
      // request nor a method this page answers.
      const kind = Object.hasOwn(REQUESTS, message.method) ? REQUESTS[message.method] : undefined;
      const args = message.args === undefined ? null : message.args;
      const own = Object.hasOwn(OWN, message.method) ? OWN[message.method] : undefined;
      const result = kind ? await choose(entry, kind, args)
                          : own ? await own(entry, args)
                          : await velorn.invoke("ext_call", {
        extId: entry.extId, method: message.method, args, owner: entry.key, gesture, secure: entry.secure,
      });
      if (entry.secure && message.method === "server" && result && typeof result.bodyPieces === "object") {
        reply = await passPieces(entry, message.id, result, answer);
        if (!reply) return;
      } else {
        reply = { t: "res", id: message.id, ok: true, result };
      }
    } catch (error) {
      reply = { t: "res", id: message.id, ok: false, error };
    }
    answer(reply);
  }

  // A Secure Area file larger than one piece is read in pieces: each goes on to the frame as it comes
  // (the next one is asked for meanwhile, no more), and the frame joins them when the answer says how
  // many it had to get. A piece refused (the file changed under the read, the session ended) fails the
  // read. A frame that went away or loaded again gets nothing more, and no piece more is asked for.
  async function passPieces(entry, id, head, answer) {
    const { handle, read, count, size } = head.bodyPieces;
    const loads = entry.loads;
    const ask = (index) => {
      const piece = velorn.invoke("secure_session_read_piece", { extId: entry.extId, handle, read, index });
      piece.catch(() => {});
      return piece;
    };
    let next = ask(0);
    for (let index = 0; index < count; index++) {
      const data = await next;
      if (entry.gone || entry.loads !== loads) return null;
      if (index + 1 < count) next = ask(index + 1);
      answer({ t: "piece", id, data });
    }
    return { t: "res", id, ok: true, result: { status: head.status, contentType: head.contentType }, pieces: count, size };
  }

  // Device data and closes reach the page that holds the grant.
  velorn.listen("ext:hw", (event) => {
    if (!event || typeof event.owner !== "string") return;
    for (const entry of frames.values()) {
      if (entry.extId === event.extId && entry.key === event.owner) {
        entry.port.postMessage({ t: "event", name: event.name, payload: event.payload });
      }
    }
  });

  // A frame that goes away gives its devices back: its open choosers close, its grants, idle watchers
  // and shortcuts are released.
  function released(frame) {
    // A frame moved within the page (removed and inserted again) is still this page's.
    if (frame.isConnected) return;
    const watchedEntry = watched.get(frame);
    if (watchedEntry) watchedEntry.gone = true;
    unwatch(frame);
    for (const [win, entry] of frames) {
      if (entry.frame !== frame) continue;
      entry.gone = true;
      frames.delete(win);
      dropWakeLock(entry, true);
      if (entry.chooser) entry.chooser();
      velorn.invoke("ext_hw_release", { extId: entry.extId, owner: entry.key }).catch(() => {});
      velorn.invoke("ext_idle_release", { extId: entry.extId, owner: entry.key }).catch(() => {});
      velorn.invoke("ext_shortcuts_release", { extId: entry.extId, owner: entry.key }).catch(() => {});
    }
  }
  new MutationObserver((changes) => {
    for (const change of changes) {
      for (const node of change.removedNodes) {
        if (node.nodeType !== 1) continue;
        if (node.tagName === "IFRAME") released(node);
        else node.querySelectorAll && node.querySelectorAll("iframe").forEach(released);
      }
    }
  }).observe(document.documentElement, { childList: true, subtree: true });
  window.addEventListener("pagehide", () => {
    for (const entry of frames.values()) {
      velorn.invoke("ext_hw_release", { extId: entry.extId, owner: entry.key }).catch(() => {});
    }
  });

  // A frame's announcement: its page token goes back to the back end for the frame it was issued to.
  // Once the token is the one issued to this frame, the frame's page gets its port: the announcing
  // window must still be the frame's, and its document the one that announced (a frame that loaded
  // again since holds another).
  window.addEventListener("message", (event) => {
    const entry = frames.get(event.source);
    const data = event.data;
    if (!entry || !data || data.type !== "vl:ready" || typeof data.tok !== "string") return;
    const loads = entry.loads;
    velorn.invoke("ext_frame_ready", { extId: entry.extId, key: entry.key, tok: data.tok }).then((ok) => {
      entry.ready = ok === true;
      entry.frame.dataset.ready = entry.ready ? "1" : "0";
      if (!entry.ready || !entry.port2 || entry.gone || entry.loads !== loads) return;
      if (entry.frame.contentWindow !== event.source) return;
      const port = entry.port2;
      entry.port2 = null;
      event.source.postMessage(entry.init(), "*", [port]);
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
      pipChannel(extId).onmessage = (event) => deliver(extId, "pip.message", event.data);
    };
    // The user closes the window: it closes unless a frame has unsaved changes and the user keeps it.
    velorn.listen("ext:pip-close-asked", async (p) => {
      if (!p || !Number.isSafeInteger(p.askId)) return;
      const reply = (answer) => velorn.invoke("ext_pip_close_reply", { extId, askId: p.askId, answer }).catch(() => {});
      const dirty = [...frames.values()].find((entry) => entry.dirty && entry.frame.isConnected);
      if (!dirty || !window.velornQuestions) {
        reply("close");
        return;
      }
      reply("asking");
      const lang = window.velornQuestions.lang();
      const name = velornText.shown(extId, 60);
      const choice = await window.velornQuestions.choose("leave", "window", CLOSE_TEXTS.title[lang],
        CLOSE_TEXTS.text(name)[lang], [[CLOSE_TEXTS.close[lang], "close"], [CLOSE_TEXTS.stay[lang], "stay"]]);
      reply(choice === "close" ? "close" : "stay");
    });
    if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", start, { once: true });
    else start();
  }

  window.velornExt = Object.freeze({ open });
  pipRoute();
})();
