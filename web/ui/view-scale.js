// Pictures shown at half their size or less, drawn without the engine's full-size colour conversion:
// the decoded 4:2:0 planes are copied out of the frame and each 2 x 2 block of luma is averaged with
// its one chroma sample into one RGBA pixel (what bilinear sampling gives at exactly half size).
(() => {
  "use strict";

  // Y'CbCr to R'G'B' coefficients (Kr, Kb) by matrix; pictures of other matrices are left to the engine.
  const MATRICES = { bt709: [0.2126, 0.0722], bt470bg: [0.299, 0.114], smpte170m: [0.299, 0.114] };

  // Lookup tables for one colour description, fixed point (x 2^12): per sum of four luma values, its
  // mean's part of R, G and B (with the rounding half); per chroma value, its part of each of R, G
  // and B.
  function tables(colorSpace) {
    const m = MATRICES[colorSpace.matrix];
    const full = !!colorSpace.fullRange;
    const [kr, kb] = m;
    const kg = 1 - kr - kb;
    const ys = full ? 1 : 255 / 219;
    const cs = full ? 1 : 255 / 224;
    const one = 1 << 12;
    const y = new Int32Array(1021);
    const rv = new Int32Array(256);
    const gu = new Int32Array(256);
    const gv = new Int32Array(256);
    const bu = new Int32Array(256);
    for (let s = 0; s < y.length; s++) y[s] = Math.round(((full ? s / 4 : s / 4 - 16) * ys) * one) + (one >> 1);
    for (let i = 0; i < 256; i++) {
      const c = (i - 128) * cs;
      rv[i] = Math.round(2 * (1 - kr) * c * one);
      gu[i] = Math.round((-2 * kb * (1 - kb) / kg) * c * one);
      gv[i] = Math.round((-2 * kr * (1 - kr) / kg) * c * one);
      bu[i] = Math.round(2 * (1 - kb) * c * one);
    }
    return { y, rv, gu, gv, bu };
  }

  const cache = new Map();
  function tablesFor(colorSpace) {
    const key = colorSpace.matrix + "/" + !!colorSpace.fullRange;
    let t = cache.get(key);
    if (!t) {
      t = tables(colorSpace);
      cache.set(key, t);
    }
    return t;
  }

  // Writes the w x h RGBA picture (opaque) of a 2w x 2h 4:2:0 picture into `out` (Uint32Array,
  // little-endian RGBA). `planes`: the bytes; `layout`: [{offset, stride}] for Y and U, V (I420) or
  // UV (NV12).
  function halve(planes, layout, nv12, w, h, t, out) {
    const { y: ty, rv, gu, gv, bu } = t;
    const ys = layout[0].stride;
    const us = layout[1].stride;
    const vs = nv12 ? us : layout[2].stride;
    let o = 0;
    for (let r = 0; r < h; r++) {
      let y0 = layout[0].offset + 2 * r * ys;
      let y1 = y0 + ys;
      let u = layout[1].offset + r * us;
      let v = nv12 ? u + 1 : layout[2].offset + r * vs;
      const step = nv12 ? 2 : 1;
      for (let c = 0; c < w; c++) {
        const l = ty[planes[y0] + planes[y0 + 1] + planes[y1] + planes[y1 + 1]];
        const cu = planes[u];
        const cv = planes[v];
        let R = (l + rv[cv]) >> 12;
        let G = (l + gu[cu] + gv[cv]) >> 12;
        let B = (l + bu[cu]) >> 12;
        if ((R | G | B) & ~255) {  // outside 0 ... 255: rare in pictures of a screen
          R = R < 0 ? 0 : R > 255 ? 255 : R;
          G = G < 0 ? 0 : G > 255 ? 255 : G;
          B = B < 0 ? 0 : B > 255 ? 255 : B;
        }
        out[o++] = 0xff000000 | (B << 16) | (G << 8) | R;
        y0 += 2;
        y1 += 2;
        u += step;
        v += step;
      }
    }
  }

  // A drawer that keeps its buffers between pictures of one size. A picture shown at half its size or
  // less is halved here; one shown smaller than half is then drawn scaled from the half-size picture
  // by the engine (bilinear from an already averaged picture, so it aliases less than the engine's own
  // drawing from the full size).
  class HalfDrawer {
    constructor() {
      this.bytes = null;
      this.image = null;
      this.words = null;
      this.scratch = null;  // the half-size picture, for a picture shown smaller than that
    }

    // True when `frame` shown at w x h can be drawn here: a 4:2:0 picture of even sides and a known
    // matrix (an unstated range is the limited one), shown at no more than half its width and height.
    fits(frame, w, h) {
      const r = frame.visibleRect;
      return (frame.format === "I420" || frame.format === "NV12") && typeof frame.copyTo === "function"
        && !!frame.colorSpace && Object.hasOwn(MATRICES, frame.colorSpace.matrix || "")
        && !!r && r.width % 2 === 0 && r.height % 2 === 0 && w > 0 && h > 0
        && 2 * w <= r.width && 2 * h <= r.height;
    }

    // Draws `frame` at w x h into `context` at 0, 0; resolves when drawn.
    async draw(frame, context, w, h) {
      const hw = frame.visibleRect.width / 2;
      const hh = frame.visibleRect.height / 2;
      const size = frame.allocationSize();
      if (!this.bytes || this.bytes.length < size) this.bytes = new Uint8Array(size);
      if (!this.image || this.image.width !== hw || this.image.height !== hh) {
        this.image = new ImageData(hw, hh);
        this.words = new Uint32Array(this.image.data.buffer);
      }
      const layout = await frame.copyTo(this.bytes);
      halve(this.bytes, layout, frame.format === "NV12", hw, hh, tablesFor(frame.colorSpace), this.words);
      if (hw === w && hh === h) {
        context.putImageData(this.image, 0, 0);
        return;
      }
      if (!this.scratch) this.scratch = document.createElement("canvas");
      if (this.scratch.width !== hw || this.scratch.height !== hh) {
        this.scratch.width = hw;
        this.scratch.height = hh;
      }
      this.scratch.getContext("2d", { alpha: false }).putImageData(this.image, 0, 0);
      context.drawImage(this.scratch, 0, 0, w, h);
    }
  }

  window.velornScale = Object.freeze({ HalfDrawer, halve, tables });
})();
