// The bookkeeping of the shell page's frame wake locks (web/ui/ext-screen-lock.js), against a back end
// that keeps a table of records as the calls reach it and answers each when the test lets it.
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import test from "node:test";
import vm from "node:vm";

const source = readFileSync(new URL("../../web/ui/ext-screen-lock.js", import.meta.url), "utf8");

function setUp({ held = false } = {}) {
  const window = {};
  vm.runInNewContext(source, { window });
  const backEnd = { table: new Set(), calls: [], waiting: [], busy: 0, mostBusy: 0 };
  const locks = window.velornScreenLocks({
    record: (entry, on, native) => {
      backEnd.calls.push([entry.key, on, native]);
      backEnd.busy += 1;
      backEnd.mostBusy = Math.max(backEnd.mostBusy, backEnd.busy);
      const refused = on && entry.refuse;
      if (!refused) {
        if (on) backEnd.table.add(entry.key);
        else backEnd.table.delete(entry.key);
      }
      return new Promise((resolve, reject) => {
        const answer = () => {
          backEnd.busy -= 1;
          if (refused) reject({ code: "permission_required" });
          else resolve("web");
        };
        if (held) backEnd.waiting.push(answer);
        else setImmediate(answer);
      });
    },
  });
  // Answers the calls the back end holds, until none is left.
  backEnd.answerAll = async () => {
    for (;;) {
      await settle();
      if (!backEnd.waiting.length) return;
      backEnd.waiting.shift()();
    }
  };
  return { locks, backEnd };
}

const frame = (key) => ({ key, extId: "acme.x", visible: true, gone: false });
// Answers come from the page script's own realm.
const plain = async (p) => JSON.parse(JSON.stringify(await p));
const settle = () => new Promise((resolve) => setImmediate(resolve));

test("a frame's lock is held from its request to its release", async () => {
  const t = setUp();
  const a = frame("a");
  assert.deepEqual(await plain(t.locks.request(a)), { active: true, mode: "web" });
  assert.deepEqual([...t.backEnd.table], ["a"]);
  t.locks.drop(a);
  await settle();
  assert.deepEqual([...t.backEnd.table], []);
  assert.deepEqual(t.backEnd.calls, [["a", true, false], ["a", false, false]]);
});

test("a release, a hiding or a leaving while the request is on its way leaves no record behind", async () => {
  // "seen hidden": the back end still took the frame as shown, and nothing has taken its lock back yet.
  for (const how of ["released", "hidden", "hidden and shown again", "gone", "seen hidden"]) {
    const t = setUp({ held: true });
    const a = frame("a");
    const asked = t.locks.request(a);
    await settle();
    if (how === "gone") a.gone = true;
    if (how !== "released") a.visible = false;
    if (how !== "seen hidden") t.locks.drop(a, how !== "released");
    if (how === "hidden and shown again") a.visible = true;
    const answered = t.backEnd.answerAll();
    if (how === "released") {
      assert.deepEqual(await plain(asked), { active: true, mode: "web" }, how);
    } else {
      await assert.rejects(asked, (e) => e.code === "ui_only", how);
    }
    await answered;
    assert.deepEqual([...t.backEnd.table], [], how);
    assert.equal(t.backEnd.mostBusy, 1, how);
    assert.deepEqual(t.backEnd.calls.at(-1), ["a", false, false], how);
  }
});

test("the back end hears each call only after the one before was answered", async () => {
  const t = setUp({ held: true });
  const [a, b] = [frame("a"), frame("b")];
  const asked = [t.locks.request(a), t.locks.request(b)];
  t.locks.drop(a);
  t.locks.drop(b);
  await settle();
  assert.deepEqual(t.backEnd.calls, [["a", true, false]]);
  await t.backEnd.answerAll();
  await Promise.all(asked);
  assert.deepEqual(t.backEnd.calls, [["a", true, false], ["b", true, false], ["a", false, false], ["b", false, false]]);
  assert.equal(t.backEnd.mostBusy, 1);
  assert.deepEqual([...t.backEnd.table], []);
});

test("one frame's release leaves another frame's lock", async () => {
  const t = setUp();
  const [a, b] = [frame("a"), frame("b")];
  await t.locks.request(a);
  const asked = t.locks.request(b);
  t.locks.drop(a);
  assert.deepEqual(await plain(asked), { active: true, mode: "web" });
  await settle();
  assert.deepEqual([...t.backEnd.table], ["b"]);
  // Taken back twice, told once.
  t.locks.drop(b, true);
  t.locks.drop(b);
  await settle();
  assert.deepEqual([...t.backEnd.table], []);
  assert.equal(t.backEnd.calls.filter(([key, on]) => key === "b" && !on).length, 1);
});

test("a request the back end refuses reserves nothing", async () => {
  const t = setUp();
  const a = frame("a");
  const refused = { ...frame("r"), refuse: true };
  await t.locks.request(a);
  await assert.rejects(t.locks.request(refused), (e) => e.code === "permission_required");
  t.locks.drop(refused);
  await settle();
  assert.deepEqual(t.backEnd.calls, [["a", true, false], ["r", true, false]]);
  // The queue goes on after a refusal.
  t.locks.drop(a);
  await settle();
  assert.deepEqual([...t.backEnd.table], []);
});
