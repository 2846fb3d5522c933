import assert from "node:assert/strict";
import { test } from "node:test";
import { addSample, emptyRate, HISTORY_POINTS, secondsLeft, speedNow } from "../src/core/rate";

test("speed over the last three seconds, from confirmed counts", () => {
  let r = addSample(emptyRate, 0, 0);
  assert.equal(speedNow(r), null);
  r = addSample(r, 100, 1000); // too short a span to tell
  assert.equal(speedNow(r), null);
  r = addSample(r, 1000, 10_000);
  assert.equal(speedNow(r), 10_000);
  r = addSample(r, 5000, 50_000); // the first samples fall out of the window
  assert.deepEqual(r.window.map((s) => s.at), [5000]);
  r = addSample(r, 6000, 60_000);
  assert.equal(speedNow(r), 10_000);
  assert.equal(secondsLeft(r, 100_000), 10);
});

test("a count that went back starts again instead of giving a negative speed", () => {
  let r = addSample(addSample(emptyRate, 0, 0), 1000, 5000);
  r = addSample(r, 2000, 3000);
  assert.equal(speedNow(r), null);
  r = addSample(r, 3000, 4000);
  assert.equal(speedNow(r), 1000);
  assert.ok(r.history.every((p) => p.bytes >= 0));
});

test("standing still has no time left; the history keeps one point a second, at most its length", () => {
  let r = addSample(addSample(emptyRate, 0, 100), 1000, 100);
  assert.equal(speedNow(r), 0);
  assert.equal(secondsLeft(r, 10), null);
  r = emptyRate;
  for (let i = 0; i <= 1000; i++) r = addSample(r, i * 250, i * 1000);
  assert.equal(r.history.length, HISTORY_POINTS);
  const gaps = r.history.slice(1).map((p, i) => p.at - r.history[i].at);
  assert.ok(gaps.every((g) => g >= 1000), String(gaps.slice(0, 5)));
});
