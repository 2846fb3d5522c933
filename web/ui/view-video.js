// Remote pictures in the page. A view's frame channel (a streamed fetch of velorn-frames://view/<id>)
// carries [u32 length LE][message] records: type 1 video frames (codec 0: H.264, length-prefixed NAL
// units with an AVC configuration record on key frames; codec 1: VP8 frames, the size on key frames),
// type 2 pointer positions, type 3 pointer images and type 4 the start of a new stream in a scene
// window (its pictures wait for the stream's key frame; the fan-out sends it right after when it has
// one).
// Each monitor gets a canvas; its frames are decoded with WebCodecs and drawn there, the peer's
// pointer on a canvas above it. `velornVideo.probe()` is the decoding trial the main window reports
// with link_caps_report_view.
(() => {
  "use strict";

  // A 32 x 32 Constrained Baseline key frame: its configuration record and its one slice.
  const PROBE_CONFIG = "AULAHv/hABVnQsAe3JbARAAAAwAEAAADAMg8WL4BAAVozg8sgA==";
  const PROBE_FRAME = "AAAAFmWIhAS8RigACe/HAAElaOAAI2cnXXg=";
  const PROBE_CODECS = ["avc1.42e01f", "avc1.42e034", "avc1.4d4028", "avc1.640028"];
  // A decoder is behind when more frames than this have waited in it for BEHIND_MS on end: frames are
  // then dropped until the next key frame. A short burst over the limit is decoded as it comes.
  const MAX_QUEUE = 8;
  const BEHIND_MS = 250;
  const DECODE_FAILED = "view_decode_failed";
  // Pointer positions kept for this many monitors, as the native side holds them.
  const HELD_POINTER_MONITORS = 16;

  function bytes(b64) {
    return Uint8Array.from(atob(b64), (c) => c.charCodeAt(0));
  }

  function hex2(n) {
    return n.toString(16).padStart(2, "0");
  }

  // "avc1.PPCCLL" from the configuration record's profile, constraints and level bytes.
  function codecOf(config) {
    return "avc1." + hex2(config[1]) + hex2(config[2]) + hex2(config[3]);
  }

  function sameBytes(a, b) {
    if (!a || !b || a.length !== b.length) return false;
    for (let i = 0; i < a.length; i++) if (a[i] !== b[i]) return false;
    return true;
  }

  function channelId() {
    const raw = crypto.getRandomValues(new Uint8Array(16));
    return Array.from(raw, hex2).join("");
  }

  // Messages longer than this end the channel: no picture or pointer image comes near it.
  const MAX_MESSAGE = 64 << 20;

  // Splits a byte stream of [u32 length LE][message] records. Each message whole inside one chunk is
  // handed on as a view into that chunk; only one split across chunks is copied, once, into its own
  // buffer. `onMessage` errors are logged: one message the page cannot show never ends the channel.
  class Records {
    constructor(onMessage) {
      this.onMessage = onMessage;
      this.head = new Uint8Array(4);
      this.headFill = 0;
      this.part = null;  // the message being gathered across chunks
      this.partFill = 0;
    }

    deliver(m) {
      try {
        this.onMessage(m);
      } catch (e) {
        console.error("frames: " + e);
      }
    }

    // A length prefix read: the next message's size, refused when over the limit.
    begin(n) {
      if (n > MAX_MESSAGE) throw new Error("frames: message of " + n + " bytes");
      return n;
    }

    push(chunk) {
      let at = 0;
      const end = chunk.length;
      while (at < end) {
        if (this.part) {
          const take = Math.min(this.part.length - this.partFill, end - at);
          this.part.set(chunk.subarray(at, at + take), this.partFill);
          this.partFill += take;
          at += take;
          if (this.partFill === this.part.length) {
            const m = this.part;
            this.part = null;
            this.deliver(m);
          }
          continue;
        }
        let n;
        if (this.headFill === 0 && end - at >= 4) {
          n = this.begin(new DataView(chunk.buffer, chunk.byteOffset + at, 4).getUint32(0, true));
          at += 4;
        } else {
          const take = Math.min(4 - this.headFill, end - at);
          this.head.set(chunk.subarray(at, at + take), this.headFill);
          this.headFill += take;
          at += take;
          if (this.headFill < 4) return;
          this.headFill = 0;
          n = this.begin(new DataView(this.head.buffer).getUint32(0, true));
        }
        if (end - at >= n) {
          this.deliver(chunk.subarray(at, at + n));
          at += n;
        } else {
          this.part = new Uint8Array(n);
          this.partFill = 0;
        }
      }
    }

    // True between messages (nothing half read).
    get idle() {
      return this.part === null && this.headFill === 0;
    }
  }

  // Opens a frame channel; `onMessage` gets each message (a Uint8Array) in order. The promise
  // settles when the stream ends.
  async function readChannel(id, onMessage) {
    const response = await fetch("velorn-frames://view/" + id);
    if (!response.ok || !response.body) throw new Error("frames: " + response.status);
    const reader = response.body.getReader();
    const records = new Records(onMessage);
    try {
      for (;;) {
        const { value, done } = await reader.read();
        if (done) return;
        records.push(value);
      }
    } catch (e) {
      reader.cancel().catch(() => {});
      throw e;
    }
  }

  const text = new TextDecoder();

  // The messages' fields; null for one too short for its type.
  function parseMessage(m) {
    if (m.length < 1) return null;
    const v = new DataView(m.buffer, m.byteOffset, m.byteLength);
    if (m[0] === 1) {
      if (m.length < 4) return null;
      const n = m[3];
      if (m.length < 18 + n) return null;
      const c = v.getUint16(16 + n, true);
      if (m.length < 18 + n + c) return null;
      return {
        type: 1,
        key: (m[1] & 1) !== 0,
        codec: m[2] === 1 ? "vp8" : "h264",
        monitor: text.decode(m.subarray(4, 4 + n)),
        width: v.getUint16(4 + n, true),
        height: v.getUint16(6 + n, true),
        timestamp: Number(v.getBigUint64(8 + n, true)),
        config: (m[1] & 2) !== 0 && c > 0 ? m.slice(18 + n, 18 + n + c) : null,
        data: m.subarray(18 + n + c),
      };
    }
    if (m[0] === 2) {
      if (m.length < 2) return null;
      const n = m[1];
      if (m.length < 2 + n + 9) return null;
      return {
        type: 2,
        monitor: text.decode(m.subarray(2, 2 + n)),
        x: v.getUint16(2 + n, true),
        y: v.getUint16(4 + n, true),
        visible: m[6 + n] !== 0,
        serial: v.getUint32(7 + n, true),
      };
    }
    if (m[0] === 4) {
      if (m.length < 2 || m.length < 2 + m[1]) return null;
      return { type: 4, monitor: text.decode(m.subarray(2, 2 + m[1])) };
    }
    if (m[0] === 3) {
      if (m.length < 13) return null;
      const w = v.getUint16(9, true);
      const h = v.getUint16(11, true);
      if (m.length < 13 + w * h * 4) return null;
      return {
        type: 3,
        serial: v.getUint32(1, true),
        hotX: v.getUint16(5, true),
        hotY: v.getUint16(7, true),
        w,
        h,
        rgba: m.slice(13, 13 + w * h * 4),
      };
    }
    return null;
  }

  // Where the picture lies on the page (CSS pixels): its canvas keeps the picture's shape inside a
  // box of any shape (object-fit: contain), with bars on two sides where the shapes differ.
  function pictureRect(canvas) {
    const box = canvas.getBoundingClientRect();
    const cw = canvas.width;
    const ch = canvas.height;
    if (!cw || !ch || !box.width || !box.height || getComputedStyle(canvas).objectFit === "fill") {
      return { left: box.left, top: box.top, width: box.width, height: box.height };
    }
    const scale = Math.min(box.width / cw, box.height / ch);
    const width = cw * scale;
    const height = ch * scale;
    return { left: box.left + (box.width - width) / 2, top: box.top + (box.height - height) / 2, width, height };
  }

  // One monitor: its decoder, its picture and its pointer.
  class MonitorPicture {
    constructor(monitor, element, hooks) {
      this.monitor = monitor;
      this.hooks = hooks;
      this.element = element;
      this.canvas = document.createElement("canvas");
      this.canvas.className = "view-picture";
      this.pointer = document.createElement("canvas");
      this.pointer.className = "view-pointer";
      this.pointer.style.cssText = "position:absolute;pointer-events:none;display:none";
      element.style.position = element.style.position || "relative";
      element.append(this.canvas, this.pointer);
      element.dataset.monitor = monitor;
      this.decoder = null;
      this.config = null;
      this.codec = null;
      this.waitingKey = true;
      this.drawNext = false;  // the first picture after a key frame wait is drawn as soon as it is decoded
      this.failed = null;
      this.decoded = 0;
      this.pushed = 0;
      this.arrived = 0;
      this.configs = 0;
      this.keysIn = 0;
      this.keys = 0;
      this.lastTimestamp = -1;
      this.overSince = null;  // when the decoder's queue last went over MAX_QUEUE
      this.pending = null;  // the newest decoded frame not yet drawn
      this.skipped = 0;  // decoded frames replaced by a newer one before they were drawn
      this.drawAsked = false;
      this.busy = false;  // a picture is being drawn (its planes copied out first)
      this.half = new velornScale.HalfDrawer();
      this.context = null;
      // The canvas's displayed size in device pixels, once laid out: pictures are drawn at that size
      // (never larger than they are), so the engine neither keeps nor composites a full-size copy.
      this.shown = null;
      this.sized = null;  // the picture size the canvas was last sized for
      if (typeof ResizeObserver === "function") {
        this.resizes = new ResizeObserver((entries) => {
          const e = entries[entries.length - 1];
          const box = e.devicePixelContentBoxSize && e.devicePixelContentBoxSize[0];
          const ratio = window.devicePixelRatio || 1;
          this.shown = box ? [box.inlineSize, box.blockSize]
            : [Math.round(e.contentRect.width * ratio), Math.round(e.contentRect.height * ratio)];
        });
        this.resizes.observe(this.canvas);
      }
    }

    // The canvas size for a w x h picture: scaled down to fit the displayed box, aspect kept.
    canvasSize(w, h) {
      if (!this.shown || this.shown[0] <= 0 || this.shown[1] <= 0) return [w, h];
      const scale = Math.min(1, this.shown[0] / w, this.shown[1] / h);
      return [Math.max(1, Math.round(w * scale)), Math.max(1, Math.round(h * scale))];
    }

    fail(error) {
      if (this.failed) return;
      this.failed = String(error && error.message ? error.message : error);
      this.element.dataset.failure = DECODE_FAILED;
      this.element.dataset.error = this.failed;
      this.hooks.failure(this.monitor, this.failed);
    }

    // `config`: the AVC configuration record, or null for VP8 (`size`: its key frame's [w, h]).
    openDecoder(config, size) {
      if (this.decoder && this.decoder.state !== "closed") this.decoder.close();
      this.decoder = new VideoDecoder({
        output: (frame) => this.decodedFrame(frame),
        error: (e) => {
          this.waitingKey = true;
          this.config = null;  // the next configuration record opens a new decoder
          this.fail(e);
          this.hooks.needKey(this.monitor);
        },
      });
      if (config) {
        this.decoder.configure({ codec: codecOf(config), description: config, optimizeForLatency: true });
      } else {
        this.decoder.configure({ codec: "vp8", codedWidth: size[0], codedHeight: size[1], optimizeForLatency: true });
      }
      this.config = config;
      this.codec = config ? "h264" : "vp8";
      this.element.dataset.codec = this.codec;
    }

    push(frame) {
      this.arrived += 1;
      if (frame.config) this.configs += 1;
      if (frame.key) this.keysIn += 1;
      if (typeof VideoDecoder !== "function") {
        this.fail("no WebCodecs");
        return;
      }
      const stale = !this.decoder || this.decoder.state === "closed" || this.codec !== frame.codec;
      if (frame.codec === "vp8" && frame.key && stale) {
        try {
          this.openDecoder(null, [frame.width, frame.height]);
          this.waitingKey = true;
        } catch (e) {
          this.fail(e);
          return;
        }
      } else if (frame.codec === "vp8" && stale) {
        this.waitingKey = true;
      }
      if (frame.config && (stale || !sameBytes(frame.config, this.config))) {
        try {
          this.openDecoder(frame.config);
          this.waitingKey = true;
        } catch (e) {
          this.fail(e);
          return;
        }
      }
      if (!this.decoder || this.decoder.state !== "configured" || this.codec !== frame.codec) {
        this.waitingKey = true;
        this.hooks.needKey(this.monitor);
        return;
      }
      if (this.waitingKey && !frame.key) {
        this.hooks.needKey(this.monitor);
        return;
      }
      if (this.waitingKey) this.drawNext = true;
      if (!frame.key && this.behind()) {
        this.waitingKey = true;
        this.hooks.needKey(this.monitor);
        return;
      }
      this.waitingKey = false;
      this.pushed += 1;
      if (frame.key) this.keys += 1;
      this.element.dataset.pushed = String(this.pushed);
      this.element.dataset.keys = String(this.keys);
      this.element.dataset.queue = String(this.decoder.decodeQueueSize);
      try {
        this.decoder.decode(new EncodedVideoChunk({
          type: frame.key ? "key" : "delta",
          timestamp: frame.timestamp,
          data: frame.data,
        }));
      } catch (e) {
        this.waitingKey = true;
        this.fail(e);
        this.hooks.needKey(this.monitor);
      }
    }

    behind() {
      if (this.decoder.decodeQueueSize <= MAX_QUEUE) {
        this.overSince = null;
        return false;
      }
      const now = performance.now();
      if (this.overSince === null) this.overSince = now;
      if (now - this.overSince < BEHIND_MS) return false;
      this.overSince = null;
      return true;
    }

    // Keeps the newest decoded frame for the next display refresh; an older one not yet drawn is
    // closed at once. The first picture after a key frame wait is drawn at once: a window just shown
    // gets its first display refresh late, and should not show black until then.
    decodedFrame(frame) {
      if (this.pending) {
        this.pending.close();
        this.skipped += 1;
      }
      if (this.drawNext && !this.busy) {
        this.drawNext = false;
        this.pending = null;
        this.drawAsked = false;
        this.draw(frame);
        return;
      }
      this.pending = frame;
      this.askDraw();
    }

    askDraw() {
      if (this.drawAsked) return;
      this.drawAsked = true;
      // A page that is not shown gets no animation frames: a timer draws then.
      const draw = () => {
        if (!this.drawAsked) return;
        this.drawAsked = false;
        clearTimeout(timer);
        if (this.busy) return;  // drawn when the picture being drawn is done
        const f = this.pending;
        this.pending = null;
        if (f) this.draw(f);
      };
      const timer = setTimeout(draw, 100);
      requestAnimationFrame(draw);
    }

    draw(frame) {
      let later = false;
      try {
        const w = frame.displayWidth;
        const h = frame.displayHeight;
        if (!this.sized || this.sized[0] !== w || this.sized[1] !== h) {
          // A new picture size: the box is measured with the canvas at the picture's own size, so
          // that a box which takes its size from the canvas measures the picture (once per size).
          this.sized = [w, h];
          this.canvas.dataset.picture = w + "x" + h;
          this.canvas.width = w;
          this.canvas.height = h;
          const box = this.canvas.getBoundingClientRect();
          const ratio = window.devicePixelRatio || 1;
          this.shown = [Math.round(box.width * ratio), Math.round(box.height * ratio)];
        }
        const [cw, ch] = this.canvasSize(w, h);
        if (this.canvas.width !== cw || this.canvas.height !== ch) {
          this.canvas.width = cw;
          this.canvas.height = ch;
        }
        if (!this.context) this.context = this.canvas.getContext("2d", { alpha: false });
        const conversion = this.half.fits(frame, cw, ch) ? "page" : "engine";
        if (this.canvas.dataset.conversion !== conversion) this.canvas.dataset.conversion = conversion;
        if (conversion === "page") {
          later = true;
          this.busy = true;
          // Where the planes cannot be copied out, the engine draws the picture after all.
          this.half.draw(frame, this.context, cw, ch)
            .catch(() => this.context.drawImage(frame, 0, 0, cw, ch))
            .then(() => this.shownFrame(frame, w, h))
            .catch((e) => console.error("view: " + e))
            .finally(() => {
              frame.close();
              this.busy = false;
              if (this.pending) this.askDraw();
            });
          return;
        }
        this.context.drawImage(frame, 0, 0, cw, ch);
        this.shownFrame(frame, w, h);
      } finally {
        if (!later) frame.close();
      }
    }

    shownFrame(frame, w, h) {
      this.decoded += 1;
      this.lastTimestamp = frame.timestamp;
      if (this.failed) {
        this.failed = null;
        delete this.element.dataset.failure;
      }
      this.element.dataset.decoded = String(this.decoded);
      this.element.dataset.skipped = String(this.skipped);
      this.hooks.drawn(this.monitor, w, h);
    }

    // Position as 0 ... 65,535 of the monitor; the image by serial from the shared table.
    movePointer(pos, image) {
      if (!pos.visible || !image) {
        this.pointer.style.display = "none";
        return;
      }
      if (image.w === 0 || image.h === 0) {
        this.pointer.style.display = "none";
        return;
      }
      if (this.pointer.dataset.serial !== String(image.serial)) {
        this.pointer.width = image.w;
        this.pointer.height = image.h;
        this.pointer.getContext("2d").putImageData(new ImageData(new Uint8ClampedArray(image.rgba), image.w, image.h), 0, 0);
        this.pointer.dataset.serial = String(image.serial);
      }
      // On the picture, not on the bars beside it.
      const shown = pictureRect(this.canvas);
      const origin = this.element.getBoundingClientRect();
      const scale = this.sized ? shown.width / this.sized[0] : 1;
      this.pointer.style.width = image.w * scale + "px";
      this.pointer.style.height = image.h * scale + "px";
      this.pointer.style.left = shown.left - origin.left + (pos.x / 65535) * shown.width - image.hotX * scale + "px";
      this.pointer.style.top = shown.top - origin.top + (pos.y / 65535) * shown.height - image.hotY * scale + "px";
      this.pointer.style.display = "block";
    }

    close() {
      if (this.decoder && this.decoder.state !== "closed") this.decoder.close();
      if (this.resizes) this.resizes.disconnect();
      if (this.pending) this.pending.close();
      this.pending = null;
      this.drawAsked = false;
      this.element.remove();
    }
  }

  // The pictures of one frame channel. `hooks`: needKey(monitor) (asked at most every 300 ms per
  // monitor here), failure(monitor, text), drawn(monitor, w, h), element(monitor) -> where a monitor's
  // canvases go (a new element in `container` when not given), single: one monitor at a time,
  // streamStart(monitor): a new stream began (a type 4 message).
  class FrameView {
    constructor(container, hooks = {}) {
      this.container = container;
      this.hooks = Object.assign({ needKey() {}, failure() {}, drawn() {}, streamStart() {}, element: null, single: false }, hooks);
      this.monitors = new Map();
      this.images = new Map();  // pointer images by serial, the newest few
      this.pointers = new Map();  // the newest position of each monitor, the 16 last moved
      this.askedAt = new Map();
      this.received = 0;
      const needKey = (monitor) => {
        const now = performance.now();
        if (now - (this.askedAt.get(monitor) || -1e9) < 300) return;
        this.askedAt.set(monitor, now);
        this.hooks.needKey(monitor);
      };
      this.pictureHooks = {
        needKey,
        failure: (m, e) => this.hooks.failure(m, e),
        drawn: (m, w, h) => {
          // The first picture gives the pointer its scale.
          if (this.monitors.get(m)?.decoded === 1) this.placePointer(m);
          this.hooks.drawn(m, w, h);
        },
      };
    }

    picture(monitor) {
      let p = this.monitors.get(monitor);
      if (!p) {
        // A window that shows one monitor at a time drops the picture it showed before.
        if (this.hooks.single) this.keep([]);
        let element = this.hooks.element ? this.hooks.element(monitor) : null;
        if (!element) {
          element = document.createElement("div");
          element.className = "view-monitor";
          this.container.append(element);
        }
        p = new MonitorPicture(monitor, element, this.pictureHooks);
        this.monitors.set(monitor, p);
        this.placePointer(monitor);
      }
      return p;
    }

    // The latest pointer position of the monitor, with its image, on its picture.
    placePointer(monitor) {
      const pos = this.pointers.get(monitor);
      const p = this.monitors.get(monitor);
      if (pos && p) p.movePointer(pos, this.images.get(pos.serial));
    }

    handle(message) {
      // Messages still on their way after the view closed open no decoder again.
      if (this.closed) return;
      const m = parseMessage(message);
      this.received += 1;
      if (this.received % 60 === 1) this.container.dataset.received = String(this.received);
      if (!m) return;
      if (m.type === 1) {
        this.picture(m.monitor).push(m);
      } else if (m.type === 4) {
        this.awaitKey();
        this.hooks.streamStart(m.monitor);
      } else if (m.type === 3) {
        this.images.set(m.serial, m);
        if (this.images.size > 32) this.images.delete(this.images.keys().next().value);
        for (const [monitor, pos] of this.pointers) {
          if (pos.serial === m.serial) this.monitors.get(monitor)?.movePointer(pos, m);
        }
      } else if (m.type === 2) {
        // Kept by monitor name, which the peer picks: the oldest goes past the bound.
        this.pointers.delete(m.monitor);
        this.pointers.set(m.monitor, m);
        if (this.pointers.size > HELD_POINTER_MONITORS) this.pointers.delete(this.pointers.keys().next().value);
        this.monitors.get(m.monitor)?.movePointer(m, this.images.get(m.serial));
      }
    }

    // Every picture waits for its next key frame (what its window shows changed).
    awaitKey() {
      for (const p of this.monitors.values()) p.waitingKey = true;
    }

    // Keeps only these monitors' pictures.
    keep(monitors) {
      for (const [id, p] of this.monitors) {
        if (!monitors.includes(id)) {
          p.close();
          this.monitors.delete(id);
        }
      }
    }

    close() {
      this.closed = true;
      for (const p of this.monitors.values()) p.close();
      this.monitors.clear();
    }
  }

  // Opens a channel and hands its messages to `view`; returns the id to pass as `frames` and the
  // promise of the stream's end.
  function attach(view) {
    const id = channelId();
    const done = readChannel(id, (m) => {
      try {
        view.handle(m);
      } catch (e) {
        view.container.dataset.error = String(e);
        throw e;
      }
    });
    done.then(() => { view.container.dataset.channel = "ended"; }, (e) => { view.container.dataset.channel = String(e); });
    return { id, done };
  }

  // The decoding trial: WebCodecs, the H.264 forms it takes, one decoded key frame.
  async function probe() {
    const report = {
      webCodecs: typeof VideoDecoder === "function",
      codecs: [],
      hardware: null,
      decodeOk: null,
      mse: false,
      engine: "webkitgtk",
      error: null,
    };
    try {
      report.mse = typeof MediaSource === "function" && MediaSource.isTypeSupported('video/mp4; codecs="avc1.42e01f"');
    } catch (e) {
      report.mse = false;
    }
    if (!report.webCodecs) return report;
    const config = bytes(PROBE_CONFIG);
    for (const codec of PROBE_CODECS) {
      try {
        const answer = await VideoDecoder.isConfigSupported({ codec, optimizeForLatency: true });
        if (answer.supported) report.codecs.push(codec);
      } catch (e) {
        // an unknown form is not listed
      }
    }
    try {
      const own = await VideoDecoder.isConfigSupported({ codec: codecOf(config), description: config });
      if (own.supported && !report.codecs.includes(codecOf(config))) report.codecs.push(codecOf(config));
    } catch (e) {
      // not supported
    }
    if (!report.codecs.includes(codecOf(config))) {
      report.decodeOk = false;
      report.error = "avc1 not supported";
      return report;
    }
    let decoder = null;
    try {
      const frames = [];
      const errors = [];
      decoder = new VideoDecoder({
        output: (frame) => {
          frames.push([frame.displayWidth, frame.displayHeight]);
          frame.close();
        },
        error: (e) => errors.push(String(e && e.message ? e.message : e)),
      });
      decoder.configure({ codec: codecOf(config), description: config, optimizeForLatency: true });
      decoder.decode(new EncodedVideoChunk({ type: "key", timestamp: 0, data: bytes(PROBE_FRAME) }));
      await Promise.race([decoder.flush(), new Promise((_, no) => setTimeout(() => no(new Error("timeout")), 5000))]);
      report.decodeOk = frames.length === 1 && frames[0][0] === 32 && frames[0][1] === 32;
      if (!report.decodeOk) report.error = errors[0] || "no picture";
    } catch (e) {
      report.decodeOk = false;
      report.error = String(e && e.message ? e.message : e);
    } finally {
      // A trial that failed or timed out leaves no decoder working beside the page's own.
      if (decoder && decoder.state !== "closed") decoder.close();
    }
    return report;
  }

  window.velornVideo = Object.freeze({ FrameView, attach, probe, parseMessage, codecOf, readChannel, channelId, Records,
    pictureRect });
})();
