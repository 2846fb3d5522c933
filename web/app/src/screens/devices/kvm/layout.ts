// The keyboard and mouse layout as the editor changes it: each computer a box on one plane, sized from
// its monitors, moved freely and snapped edge to edge; a move that would overlap another box is refused.
// The layout's other members (each box's monitor placement, split, presence) pass through unchanged.

export interface Screen {
  readonly id: string;
  readonly x: number;
  readonly y: number;
  readonly w: number;
  readonly h: number;
}

export interface Box {
  readonly id: string; // the device id as decimal text
  readonly x: number;
  readonly y: number;
  readonly w: number;
  readonly h: number;
}

// Plane units are tenths of a desktop pixel: a 1920×1080 monitor is a 192×108 box.
export const PLANE_SCALE = 10;
export const SNAP = 12;

type Entry = Record<string, unknown>;
export type LayoutDoc = { devices?: Record<string, Entry> } & Record<string, unknown>;

function finite(v: unknown): v is number {
  return typeof v === "number" && Number.isFinite(v);
}

// The boxes a stored layout places, in its order; entries without a whole box are left out.
export function boxesOf(doc: unknown): Box[] {
  const devices = doc && typeof doc === "object" ? (doc as LayoutDoc).devices : undefined;
  if (!devices || typeof devices !== "object") return [];
  const out: Box[] = [];
  for (const [id, e] of Object.entries(devices)) {
    if (!e || typeof e !== "object") continue;
    const { x, y, w, h } = e as Entry;
    if (!finite(x) || !finite(y) || !finite(w) || !finite(h)) continue;
    const rw = Math.round(w);
    const rh = Math.round(h);
    if (rw < 1 || rh < 1) continue;
    out.push({ id, x: Math.round(x), y: Math.round(y), w: rw, h: rh });
  }
  return out;
}

// A computer's box from its monitors' bounding box (one stand-in monitor when none are known).
export function boxSize(screens: readonly Screen[]): { w: number; h: number } {
  if (screens.length === 0) return { w: 192, h: 108 };
  let x0 = Infinity;
  let y0 = Infinity;
  let x1 = -Infinity;
  let y1 = -Infinity;
  for (const s of screens) {
    x0 = Math.min(x0, s.x);
    y0 = Math.min(y0, s.y);
    x1 = Math.max(x1, s.x + s.w);
    y1 = Math.max(y1, s.y + s.h);
  }
  return { w: Math.max(1, Math.round((x1 - x0) / PLANE_SCALE)), h: Math.max(1, Math.round((y1 - y0) / PLANE_SCALE)) };
}

export function overlaps(a: Box, b: Box): boolean {
  return a.x < b.x + b.w && b.x < a.x + a.w && a.y < b.y + b.h && b.y < a.y + a.h;
}

// Two boxes share a stretch of edge (a partial one is enough): the pointer crosses between them there.
export function touches(a: Box, b: Box): boolean {
  const side = (a.x + a.w === b.x || b.x + b.w === a.x) && a.y < b.y + b.h && b.y < a.y + a.h;
  const top = (a.y + a.h === b.y || b.y + b.h === a.y) && a.x < b.x + b.w && b.x < a.x + a.w;
  return side || top;
}

// The nearest edge-to-edge or aligned position within `tol` on each axis, else the position as given.
export function snap(box: Box, others: readonly Box[], tol = SNAP): Box {
  let best = { dx: tol + 1, x: box.x };
  let bestY = { dy: tol + 1, y: box.y };
  for (const o of others) {
    if (o.id === box.id) continue;
    for (const x of [o.x + o.w, o.x - box.w, o.x, o.x + o.w - box.w]) {
      const d = Math.abs(x - box.x);
      if (d < best.dx) best = { dx: d, x };
    }
    for (const y of [o.y + o.h, o.y - box.h, o.y, o.y + o.h - box.h]) {
      const d = Math.abs(y - box.y);
      if (d < bestY.dy) bestY = { dy: d, y };
    }
  }
  return { ...box, x: best.dx <= tol ? best.x : box.x, y: bestY.dy <= tol ? bestY.y : box.y };
}

export type MoveResult = { readonly boxes: Box[]; readonly refused: null } | { readonly boxes: readonly Box[]; readonly refused: { readonly with: string } };

// The box moved to (x, y), snapped; refused (nothing changes) when it would then overlap another.
export function moveBox(boxes: readonly Box[], id: string, x: number, y: number, tol = SNAP): MoveResult {
  const at = boxes.findIndex((b) => b.id === id);
  if (at < 0) return { boxes: [...boxes], refused: null };
  const moved = snap({ ...boxes[at], x: Math.round(x), y: Math.round(y) }, boxes, tol);
  const hit = boxes.find((b) => b.id !== id && overlaps(moved, b));
  if (hit) return { boxes, refused: { with: hit.id } };
  const next = [...boxes];
  next[at] = moved;
  return { boxes: next, refused: null };
}

// A computer not yet placed goes to the right of everything, its top on the top of the highest box.
export function placeBox(boxes: readonly Box[], id: string, w: number, h: number): Box[] {
  if (boxes.some((b) => b.id === id)) return [...boxes];
  const right = boxes.reduce((m, b) => Math.max(m, b.x + b.w), 0);
  const top = boxes.length ? boxes.reduce((m, b) => Math.min(m, b.y), Infinity) : 0;
  return [...boxes, { id, x: right, y: top, w, h }];
}

export function removeBox(boxes: readonly Box[], id: string): Box[] {
  return boxes.filter((b) => b.id !== id);
}

// The layout to store: the boxes placed as edited, each device's other members as they were.
export function layoutWith(doc: unknown, boxes: readonly Box[]): LayoutDoc {
  const before = doc && typeof doc === "object" ? (doc as LayoutDoc) : {};
  const old = before.devices && typeof before.devices === "object" ? before.devices : {};
  const devices: Record<string, Entry> = {};
  for (const b of boxes) devices[b.id] = { ...(old[b.id] ?? {}), x: b.x, y: b.y, w: b.w, h: b.h };
  return { ...before, devices };
}

// The drawing's frame: every box with a margin, the plane's origin kept in view.
export function frameOf(boxes: readonly Box[], margin = 40): { x: number; y: number; w: number; h: number } {
  if (boxes.length === 0) return { x: -margin, y: -margin, w: 400 + 2 * margin, h: 200 + 2 * margin };
  const x0 = Math.min(...boxes.map((b) => b.x));
  const y0 = Math.min(...boxes.map((b) => b.y));
  const x1 = Math.max(...boxes.map((b) => b.x + b.w));
  const y1 = Math.max(...boxes.map((b) => b.y + b.h));
  return { x: x0 - margin, y: y0 - margin, w: x1 - x0 + 2 * margin, h: y1 - y0 + 2 * margin };
}

const coord = (v: unknown): number => (typeof v === "number" && Number.isFinite(v) ? v : 0);

// Monitors as the back end lists them; one without a size of its own is left out.
export function readScreens(v: unknown): Screen[] {
  if (!Array.isArray(v)) return [];
  return v
    .filter((s): s is Record<string, unknown> => !!s && typeof s === "object")
    .map((s, i) => ({ id: typeof s.id === "string" ? s.id : String(i), x: coord(s.x), y: coord(s.y), w: coord(s.w), h: coord(s.h) }))
    .filter((s) => s.w > 0 && s.h > 0);
}
