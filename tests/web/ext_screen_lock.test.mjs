// The bookkeeping of the shell page's frame wake locks (web/ui/ext-screen-lock.js), against an engine whose
// lock arrives when the test lets it and a back end that records every call.
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import test from "node:test";
import vm from "node:vm";

const source = readFileSync(new URL("../../web/ui/ext-screen-lock.js", import.meta.url), "utf8");

function setUp() {
  const window = {};
  vm.runInNewContext(source, { window });
  const engine = { asked: [], released: 0 };
  const calls = [];
  const locks = window.velornScreenLocks({
    ask: () => new Promise((resolve, reject) => {
      const listeners = [];
      const sentinel = {
        addEventListener: (type, fn) => { if (type === "release") listeners.push(fn); },
        release: () => { engine.released += 1; for (const fn of listeners) fn(); },
        dropByEngine: () => { for (const fn of listeners) fn(); },
      };
      engine.asked.push({ grant: () => resolve(sentinel), refuse: () => reject(new Error("refused")), sentinel });
    }),
    record: (entry, on, native) => {
      calls.push([entry.key, on, native]);
      if (on && entry.refuse) return Promise.reject({ code: "permission_required" });
      return Promise.resolve(native ? "native" : "web");
    },
  });
  return { locks, engine, calls };
}

const frame = (key) => ({ key, extId: "acme.x", visible: true, gone: false });
// Answers come from the page script's own realm.
const plain = async (p) => JSON.parse(JSON.stringify(await p));
const settle = () => new Promise((resolve) => setImmediate(resolve));

async function takeHeld(t, entry) {
  const asked = t.locks.request(entry);
  await settle();
  t.engine.asked.at(-1).grant();
  return asked;
}

test("a release that comes while the lock is being taken gives the engine's lock back as it arrives", async () => {
  for (const when of ["before the back end answers", "while the engine takes it"]) {
    const t = setUp();
    const a = frame("a");
    const asked = t.locks.request(a);
    if (when === "while the engine takes it") await settle();
    t.locks.drop(a);
    await settle();
    assert.equal(t.engine.released, 0, when);
    if (t.engine.asked.length) t.engine.asked[0].grant();
    assert.deepEqual(await plain(asked), { active: true, mode: "web" }, when);
    await settle();
    assert.equal(t.engine.asked.length <= 1, true, when);
    assert.equal(t.engine.released, t.engine.asked.length, when);
    assert.deepEqual(t.calls.at(-1), ["a", false, false], when);
  }
});

test("a frame taking its lock keeps the engine's lock when another frame gives its own back", async () => {
  const t = setUp();
  const a = frame("a");
  const b = frame("b");
  await takeHeld(t, a);
  const asked = t.locks.request(b);  // joins the engine's lock that a holds
  t.locks.drop(a);
  assert.deepEqual(await plain(asked), { active: true, mode: "web" });
  await settle();
  assert.equal(t.engine.released, 0);
  t.locks.drop(b);
  await settle();
  assert.equal(t.engine.released, 1);
  assert.equal(t.engine.asked.length, 1);
});

test("a frame hidden or gone while its lock is taken is refused and holds nothing", async () => {
  for (const how of ["hidden", "hidden and shown again", "gone"]) {
    const t = setUp();
    const a = frame("a");
    const asked = t.locks.request(a);
    await settle();
    if (how === "gone") a.gone = true;
    a.visible = false;
    t.locks.drop(a, true);
    if (how === "hidden and shown again") a.visible = true;
    t.engine.asked[0].grant();
    await assert.rejects(asked, (e) => e.code === "ui_only", how);
    await settle();
    assert.equal(t.engine.released, 1, how);
    const holds = t.calls.filter(([, on]) => on).length - t.calls.filter(([, on]) => !on).length;
    assert.ok(holds <= 0, `${how}: ${JSON.stringify(t.calls)}`);
  }
});

test("a request the back end refuses reserves nothing", async () => {
  const t = setUp();
  const a = frame("a");
  const refused = { ...frame("r"), refuse: true };
  await takeHeld(t, a);
  await assert.rejects(t.locks.request(refused), (e) => e.code === "permission_required");
  t.locks.drop(a);
  await settle();
  assert.equal(t.engine.released, 1);
});

test("an engine without a lock of its own answers the native mode, and its release asks for none", async () => {
  const t = setUp();
  const a = frame("a");
  const asked = t.locks.request(a);
  await settle();
  t.engine.asked[0].refuse();
  assert.deepEqual(await plain(asked), { active: true, mode: "native" });
  assert.deepEqual(t.calls, [["a", true, false], ["a", false, false], ["a", true, true]]);
  t.locks.drop(a);
  await settle();
  assert.equal(t.engine.released, 0);
  // The next request asks the engine again.
  const again = t.locks.request(a);
  await settle();
  assert.equal(t.engine.asked.length, 2);
  t.engine.asked[1].grant();
  assert.deepEqual(await plain(again), { active: true, mode: "web" });
});

test("the engine dropping its lock takes every frame's back, and the next request takes a new one", async () => {
  const t = setUp();
  const a = frame("a");
  const b = frame("b");
  await takeHeld(t, a);
  await t.locks.request(b);
  t.engine.asked[0].sentinel.dropByEngine();
  assert.deepEqual(t.calls.filter(([, on]) => !on).map(([key]) => key).sort(), ["a", "b"]);
  const again = takeHeld(t, a);
  assert.deepEqual(await plain(again), { active: true, mode: "web" });
  assert.equal(t.engine.asked.length, 2);
  t.locks.drop(a);
  await settle();
  assert.equal(t.engine.released, 1);
});
