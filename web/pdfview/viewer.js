// The built-in PDF viewer: gets a document's bytes from its parent frame and draws its pages lazily.
import * as pdfjs from "./pdf.min.mjs";

const base = new URL(".", import.meta.url).href;
const view = document.getElementById("view");
const sheets = document.getElementById("sheets");
const spinner = document.getElementById("spinner");
const zoomText = document.getElementById("zoom");
const pagesText = document.getElementById("pages");

const MIN = 0.25, MAX = 4, MARGIN = 600;
// Every page is measured and given a sheet up front: a page tree that lists shared nodes can name
// millions of pages in a few hundred bytes, so a count past this is refused before the first.
const MAX_PAGES = 100000;
// A page's canvas holds at most this many pixels (128 MiB); a larger page is drawn at a lower
// resolution and stretched to its sheet.
const MAX_CANVAS_PIXELS = 1 << 25;
// An image of more pixels is left out of its page instead of being decoded.
const MAX_IMAGE_PIXELS = 1 << 27;
let task = null;      // the loading task of the open document
let worker = null;    // the open document's worker: {thread, pdf}
let doc = null;
let sizes = [];       // page sizes at scale 1
let scale = 1;
let fitting = false;
let layout = 0;       // bumped by every change of layout; older draws are dropped
let drawn = new Map(); // page index -> "busy" | "done"
let resizeTimer = 0;

const clamp = (s) => Math.min(MAX, Math.max(MIN, s));
const post = (msg) => window.parent.postMessage(msg, "*");

function showSpinner(on) { spinner.classList.toggle("on", on); }

function sheetSize(i) {
  const { w, h } = sizes[i];
  return [Math.floor(w * scale), Math.floor(h * scale)];
}

function relayout() {
  layout += 1;
  drawn = new Map();
  sheets.querySelectorAll(".sheet").forEach((el, i) => {
    const [w, h] = sheetSize(i);
    el.style.width = w + "px";
    el.style.height = h + "px";
    el.replaceChildren();
  });
  zoomText.textContent = Math.round(scale * 100) + "%";
  drawVisible();
}

function setScale(next, fit) {
  fitting = fit;
  next = clamp(next);
  if (Math.abs(next - scale) < 0.001) {
    zoomText.textContent = Math.round(scale * 100) + "%";
    return;
  }
  const ratio = view.scrollHeight > 0 ? view.scrollTop / view.scrollHeight : 0;
  scale = next;
  relayout();
  view.scrollTop = ratio * view.scrollHeight;
}

function fitWidth() {
  if (!sizes.length) return;
  const room = Math.max(100, view.clientWidth - 24);
  setScale(room / sizes[0].w, true);
}

async function draw(i) {
  if (!doc || drawn.has(i)) return;
  drawn.set(i, "busy");
  const mine = layout;
  const current = doc;
  try {
    const page = await current.getPage(i + 1);
    const ratio = Math.min(window.devicePixelRatio || 1, 3);
    let viewport = page.getViewport({ scale: scale * ratio });
    const pixels = viewport.width * viewport.height;
    if (pixels > MAX_CANVAS_PIXELS)
      viewport = page.getViewport({ scale: scale * ratio * Math.sqrt(MAX_CANVAS_PIXELS / pixels) * 0.999 });
    const canvas = document.createElement("canvas");
    canvas.width = Math.floor(viewport.width);
    canvas.height = Math.floor(viewport.height);
    await page.render({ canvasContext: canvas.getContext("2d"), canvas, viewport,
                        annotationMode: pdfjs.AnnotationMode.ENABLE }).promise;
    if (mine !== layout || current !== doc) return;
    const sheet = sheets.children[i];
    if (sheet) sheet.replaceChildren(canvas);
    drawn.set(i, "done");
  } catch (e) {
    // Drawn again when it comes into view next time, unless this layout is gone anyway.
    if (mine === layout) drawn.delete(i);
  }
}

function drawVisible() {
  const top = view.scrollTop - MARGIN, bottom = view.scrollTop + view.clientHeight + MARGIN;
  const list = sheets.children;
  for (let i = 0; i < list.length; i++) {
    const el = list[i];
    if (el.offsetTop + el.offsetHeight >= top && el.offsetTop <= bottom) draw(i);
  }
}

// The document is parsed and its images decoded on a thread of its own, never on the thread this
// frame shares with the window's page. The frame's origin is opaque, so a worker can only start from a
// URL of its own: a blob that imports the worker module from this folder.
let workerUrl = null;
function startWorker() {
  if (!workerUrl) {
    const source = "import " + JSON.stringify(base + "pdf.worker.min.mjs") + ";";
    workerUrl = URL.createObjectURL(new Blob([source], { type: "text/javascript" }));
  }
  const thread = new Worker(workerUrl, { type: "module" });
  return { thread, pdf: new pdfjs.PDFWorker({ port: thread }) };
}

// A document still being parsed (a hostile one may take long) is stopped with its thread.
function stopWorker() {
  if (task) task.destroy();
  task = null;
  if (!worker) return;
  worker.pdf.destroy();
  worker.thread.terminate();
  worker = null;
}

async function open(data) {
  stopWorker();
  doc = null;
  sizes = [];
  layout += 1;
  drawn = new Map();
  sheets.replaceChildren();
  pagesText.textContent = "";
  showSpinner(true);
  try {
    worker = startWorker();
  } catch (e) {
    showSpinner(false);
    post({ type: "vlpdf:error", message: String((e && (e.name || e.message)) || e).slice(0, 200) });
    return;
  }
  const mine = pdfjs.getDocument({
    data: new Uint8Array(data),
    worker: worker.pdf,
    isEvalSupported: false,
    maxImageSize: MAX_IMAGE_PIXELS,
    enableXfa: false,
    disableAutoFetch: true,
    useSystemFonts: false,
    standardFontDataUrl: base + "standard_fonts/",
    wasmUrl: base + "wasm/",
    iccUrl: base + "iccs/",
  });
  task = mine;
  try {
    const loaded = await mine.promise;
    if (task !== mine) return;
    if (loaded.numPages > MAX_PAGES) throw new Error("too many pages: " + loaded.numPages);
    doc = loaded;
    for (let i = 1; i <= loaded.numPages; i++) {
      const vp = (await loaded.getPage(i)).getViewport({ scale: 1 });
      if (task !== mine) return;
      sizes.push({ w: vp.width, h: vp.height });
      const sheet = document.createElement("div");
      sheet.className = "sheet";
      sheets.appendChild(sheet);
    }
    showSpinner(false);
    pagesText.textContent = loaded.numPages + " sayfa";
    scale = 0;
    fitWidth();
    post({ type: "vlpdf:opened", pages: loaded.numPages });
  } catch (e) {
    if (task !== mine) return;
    stopWorker();
    showSpinner(false);
    sheets.replaceChildren();
    post({ type: "vlpdf:error", message: String((e && (e.name || e.message)) || e).slice(0, 200) });
  }
}

window.addEventListener("message", (ev) => {
  if (ev.source !== window.parent) return;
  const msg = ev.data;
  if (!msg || msg.type !== "vlpdf:open" || !(msg.data instanceof ArrayBuffer)) return;
  open(msg.data);
});

document.getElementById("in").addEventListener("click", () => setScale(scale * 1.2, false));
document.getElementById("out").addEventListener("click", () => setScale(scale / 1.2, false));
document.getElementById("fit").addEventListener("click", fitWidth);
view.addEventListener("scroll", drawVisible, { passive: true });
view.addEventListener("wheel", (ev) => {
  if (!ev.ctrlKey) return;
  ev.preventDefault();
  setScale(ev.deltaY < 0 ? scale * 1.1 : scale / 1.1, false);
}, { passive: false });
window.addEventListener("resize", () => {
  if (!fitting) return;
  clearTimeout(resizeTimer);
  resizeTimer = setTimeout(fitWidth, 150);
});

showSpinner(true);
post({ type: "vlpdf:ready" });
