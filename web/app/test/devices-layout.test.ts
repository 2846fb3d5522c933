import assert from "node:assert/strict";
import { test } from "node:test";
import { boxesOf, boxSize, layoutWith, moveBox, overlaps, placeBox, snap, touches, type Box } from "../src/screens/devices/kvm/layout";

const box = (id: string, x: number, y: number, w = 192, h = 108): Box => ({ id, x, y, w, h });

test("a stored layout reads as whole boxes only, rounded as the controller rounds them", () => {
  const doc = {
    devices: {
      "7": { x: 0, y: 0, w: 192, h: 108, monitors: { a: { x: 0, y: 0 } } },
      "8": { x: 192.4, y: -0.6, w: 100, h: 50.5 },
      "9": { x: 1, y: 2, w: 0, h: 10 }, // no area
      "10": { x: "1", y: 2, w: 3, h: 4 }, // not a number
      "11": null,
    },
  };
  assert.deepEqual(boxesOf(doc), [box("7", 0, 0), { id: "8", x: 192, y: -1, w: 100, h: 51 }]);
  for (const bad of [null, 5, "x", {}, { devices: [] }]) assert.deepEqual(boxesOf(bad), []);
});

test("a computer's box spans its monitors' bounding box at a tenth of their pixels", () => {
  assert.deepEqual(boxSize([]), { w: 192, h: 108 });
  assert.deepEqual(boxSize([{ id: "a", x: 0, y: 0, w: 1920, h: 1080 }]), { w: 192, h: 108 });
  // Side by side, the second lower and taller; a monitor left of the origin counts too.
  assert.deepEqual(
    boxSize([
      { id: "a", x: -1280, y: 0, w: 1280, h: 1024 },
      { id: "b", x: 0, y: 200, w: 2560, h: 1440 },
    ]),
    { w: 384, h: 164 },
  );
  assert.deepEqual(boxSize([{ id: "t", x: 0, y: 0, w: 3, h: 4 }]), { w: 1, h: 1 });
});

test("overlap and touching: shared edges touch without overlapping, corners do neither", () => {
  const a = box("a", 0, 0, 100, 100);
  const cases: [string, Box, boolean, boolean][] = [
    ["right edge, full", box("b", 100, 0, 100, 100), false, true],
    ["right edge, partial", box("b", 100, 60, 100, 100), false, true],
    ["corner only", box("b", 100, 100, 50, 50), false, false],
    ["one unit inside", box("b", 99, 0, 100, 100), true, false],
    ["below, partial", box("b", -50, 100, 100, 20), false, true],
    ["apart", box("b", 101, 0, 10, 10), false, false],
  ];
  for (const [what, b, over, touch] of cases) {
    assert.equal(overlaps(a, b), over, what);
    assert.equal(overlaps(b, a), over, what);
    assert.equal(touches(a, b), touch, what);
    assert.equal(touches(b, a), touch, what);
  }
});

test("a dropped box snaps to the nearest edge or alignment within the distance, on each axis apart", () => {
  const others = [box("a", 0, 0, 200, 100)];
  const cases: [string, Box, [number, number]][] = [
    ["to the right edge, tops aligned", box("m", 207, 5, 100, 50), [200, 0]],
    ["to the left edge", box("m", -95, 30, 100, 50), [-100, 30]],
    ["bottoms aligned", box("m", -95, 42, 100, 50), [-100, 50]],
    ["under, right edges aligned", box("m", 95, 110, 100, 50), [100, 100]],
    ["too far on x, y still snaps", box("m", 230, -9, 100, 50), [230, 0]],
    ["too far on both", box("m", 300, 300, 100, 50), [300, 300]],
  ];
  for (const [what, m, at] of cases) {
    const s = snap(m, others, 12);
    assert.deepEqual([s.x, s.y], at, what);
  }
});

test("a move onto another computer is refused and changes nothing; a move beside it lands snapped", () => {
  const start = [box("1", 0, 0), box("2", 192, 0)];
  const refused = moveBox(start, "2", 100, 10);
  assert.deepEqual(refused.refused, { with: "1" });
  assert.deepEqual(refused.boxes, start);
  const moved = moveBox(start, "2", 5, 115);
  assert.equal(moved.refused, null);
  assert.deepEqual(moved.boxes, [box("1", 0, 0), box("2", 0, 108)]);
  // Snapping never pulls a box into another: 1 unit of overlap left after the snap is still refused.
  const tight = [box("1", 0, 0, 100, 100), box("2", 300, 0, 100, 100), box("3", 150, 0, 10, 10)];
  assert.deepEqual(moveBox(tight, "3", 95, 0, 0).refused, { with: "1" });
  assert.deepEqual(moveBox(start, "nobody", 1, 1), { boxes: start, refused: null });
});

test("a computer placed from the palette goes right of everything at the top, once", () => {
  const placed = placeBox([box("1", -50, 20), box("2", 142, -30, 100, 100)], "3", 50, 40);
  assert.deepEqual(placed[2], { id: "3", x: 242, y: -30, w: 50, h: 40 });
  assert.equal(placeBox(placed, "3", 1, 1).length, 3);
  assert.deepEqual(placeBox([], "9", 10, 20), [{ id: "9", x: 0, y: 0, w: 10, h: 20 }]);
});

test("the stored layout keeps each device's other members and drops the ones taken out", () => {
  const doc = { theme: "x", devices: { "7": { x: 0, y: 0, w: 1, h: 1, split: true, monitors: { m: { include: false } } }, "8": { x: 5, y: 5, w: 1, h: 1 } } };
  const out = layoutWith(doc, [box("7", 10, 20, 30, 40), box("9", 0, 0, 5, 5)]);
  assert.deepEqual(out, { theme: "x", devices: { "7": { x: 10, y: 20, w: 30, h: 40, split: true, monitors: { m: { include: false } } }, "9": { x: 0, y: 0, w: 5, h: 5 } } });
  assert.deepEqual(layoutWith(null, []), { devices: {} });
});

test("monitors as the back end lists them: each with a size, its id or its place in the list", async () => {
  const { readScreens } = await import("../src/screens/devices/kvm/layout");
  assert.deepEqual(
    readScreens([
      { id: "DP-1", x: 0, y: 0, w: 1920, h: 1080, scale: 1, name: "Sol" },
      { x: 1920, y: -120, w: 2560, h: 1440 },
      { id: "gone", x: 0, y: 0, w: 0, h: 1080 },
      { id: "nan", x: 0, y: 0, w: Number.NaN, h: 1080 },
      { id: 7, x: "1", y: null, w: 800, h: 600 },
      null,
      "DP-2",
    ]),
    [
      { id: "DP-1", x: 0, y: 0, w: 1920, h: 1080 },
      { id: "1", x: 1920, y: -120, w: 2560, h: 1440 },
      { id: "4", x: 0, y: 0, w: 800, h: 600 },
    ],
  );
  for (const odd of [null, {}, "x", 3]) assert.deepEqual(readScreens(odd), []);
});
