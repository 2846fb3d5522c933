import assert from "node:assert/strict";
import { test } from "node:test";
import {
  canForce,
  IDLE_STATUS,
  needsOwnReading,
  stillEnding,
  runningMapOf,
  runStatusFromList,
  updateProbeOf,
  updateVerdict,
  initialPrograms,
  installKind,
  itemsOf,
  progressShare,
  recordFacts,
  versionOrder,
  withBgEvent,
  withoutProgress,
  withProgress,
  withUiEvent,
  type ProgramItem,
} from "../src/screens/programs/model";

const item = (id: string, version: string): ProgramItem => ({
  id, name: null, version, platform: "linux-appimage", installedAt: 0, ui: false, background: false, runMode: null,
  remoteMethods: [],
});

test("the installed list keeps well-formed records and drops the rest", () => {
  const items = itemsOf([
    { id: "a", name: "<b>A</b>", version: "1", platform: "p", installedAt: 5, ui: true, background: "yes", runMode: "embedded",
      remoteMethods: ["list", 3, "sync"] },
    { id: "b", version: 2, platform: "p" },
    { id: "", version: "1", platform: "p" },
    null,
    { id: "c", version: "3", platform: "p" },
  ]);
  assert.deepEqual(items, [
    { id: "a", name: "<b>A</b>", version: "1", platform: "p", installedAt: 5, ui: true, background: false, runMode: "embedded",
      remoteMethods: ["list", "sync"] },
    { id: "c", name: null, version: "3", platform: "p", installedAt: 0, ui: false, background: false, runMode: null,
      remoteMethods: [] },
  ]);
  assert.deepEqual(itemsOf({ a: 1 }), []);
});

test("events change only the program they name, and only with a state the back end sends", () => {
  let v = withUiEvent(initialPrograms, { id: "a", state: "error", code: "ui_restart_limit" });
  assert.deepEqual(v.ui, { a: { phase: "error", code: "ui_restart_limit" } });
  assert.equal(withUiEvent(v, { id: "a", state: "weird" }), v);
  assert.equal(withUiEvent(v, { state: "open" }), v);
  v = withBgEvent(v, { id: "b", state: "restarting" });
  v = withBgEvent(v, { id: "b", state: "running" });
  assert.deepEqual(v.bg, { b: "running" });
  assert.equal(withBgEvent(v, { id: "b", state: "closed" }), v);
});

test("download progress: a share in whole percent, capped, unknown without a size, gone when done", () => {
  const cases: [number, number, number | null][] = [
    [0, 100, 0],
    [99, 100, 99],
    [100, 100, 100],
    [150, 100, 100],
    [1, 3, 33],
    [5, 0, null],
  ];
  for (const [received, total, want] of cases) assert.equal(progressShare({ received, total }), want, `${received}/${total}`);
  let v = withProgress(initialPrograms, { id: "a", received: 10, total: 20 });
  assert.deepEqual(v.progress, { a: { received: 10, total: 20 } });
  assert.equal(withProgress(v, { id: "a", received: -1, total: 20 }), v);
  assert.equal(withProgress(v, { id: "a", received: "10", total: 20 }), v);
  v = withoutProgress(v, "a");
  assert.deepEqual(v.progress, {});
});

test("a catalogue record is read for what it names, or says what is missing", () => {
  const rec = JSON.stringify({ kind: "program-package", id: "acme.web", version: "2.0", platform: "linux-appimage", name: "Acme" });
  assert.deepEqual(recordFacts(rec, "c2ln"), { id: "acme.web", version: "2.0", platform: "linux-appimage", name: "Acme" });
  const cases: [string, string, string][] = [
    ["", "x", "recordEmpty"],
    ["   \n", "x", "recordEmpty"],
    ["{not json", "x", "recordNotJson"],
    ["[1,2]", "x", "recordFields"],
    [JSON.stringify({ id: "a", version: 2, platform: "p" }), "x", "recordFields"],
    [rec, "  ", "signatureEmpty"],
  ];
  for (const [text, sig, want] of cases) assert.equal(recordFacts(text, sig), want, text);
});

test("versions order by number where both are numbers, and a record is new, an update, the same or older", () => {
  const order: [string, string, number | null][] = [
    ["1.2", "1.10", -1],
    ["v2.0.1", "2", 1],
    ["2.0", "2", 0],
    ["1.0-beta", "1.0", null],
  ];
  for (const [a, b, want] of order) assert.equal(versionOrder(a, b), want, `${a} vs ${b}`);
  const items = [item("a", "1.5"), item("b", "nightly")];
  const facts = (id: string, version: string) => ({ id, version, platform: "linux-appimage", name: null });
  assert.equal(installKind(items, facts("c", "1")), "new");
  assert.equal(installKind(items, facts("a", "1.10")), "update");
  assert.equal(installKind(items, facts("a", "1.5")), "same");
  assert.equal(installKind(items, facts("a", "1.4")), "older");
  assert.equal(installKind(items, facts("b", "2")), "other");
});

test("a stop's answer says what ended and what is left, and its outcome follows from it", async () => {
  const { stopOutcome, stopResultOf, runStatusOf, saveFailure } = await import("../src/screens/programs/model");
  const p = (pid: unknown, extra: object = {}) => ({ pid, name: "acme", closable: true, ...extra });
  const cases: [unknown, ReturnType<typeof stopOutcome> | null][] = [
    [{ closed: [], remaining: [], others: [], stoppedUi: false, stoppedBackground: false }, "nothing"],
    [{ closed: [], remaining: [], others: [], stoppedUi: true, stoppedBackground: false }, "stopped"],
    [{ closed: [], remaining: [], others: [], stoppedUi: false, stoppedBackground: true }, "stopped"],
    [{ closed: [p(10)], remaining: [], others: [], stoppedUi: false, stoppedBackground: false }, "stopped"],
    [{ closed: [p(10)], remaining: [p(11)], others: [], stoppedUi: true, stoppedBackground: true }, "left"],
    [{ closed: [], remaining: [], others: [p(12, { closable: false, reason: "another user's" })], stoppedUi: false, stoppedBackground: false }, "left"],
    // Entries that are not processes are left out; they alone change nothing.
    [{ closed: [p(0), p(-1), p(1.5), p("7"), null], remaining: [p(null)], others: "x" }, "nothing"],
    [null, null],
    ["stopped", null],
  ];
  for (const [answer, want] of cases) {
    const r = stopResultOf(answer);
    assert.equal(r ? stopOutcome(r) : null, want, JSON.stringify(answer));
  }
  const left = stopResultOf({ others: [p(12, { closable: false, reason: "başka kullanıcının" })] });
  assert.deepEqual(left?.others, [{ pid: 12, name: "acme", closable: false, reason: "başka kullanıcının" }]);

  assert.deepEqual(runStatusOf({ running: true, ui: false, background: true, processes: [p(5), p(0)] }),
    { running: true, ui: false, background: true, processes: [{ pid: 5, name: "acme", closable: true, reason: null }] });
  assert.equal(runStatusOf({ ui: true }), null);
  assert.equal(runStatusOf([]), null);

  // The list's save: null when written, its failure's text otherwise, never taken for success.
  assert.equal(saveFailure(null), null);
  assert.equal(saveFailure("io: disk full"), "io: disk full");
  assert.equal(saveFailure({ ok: true }), "bad_answer");
});

test("a background part's status: only true is true, so a missing or odd field never offers start at sign-in", async () => {
  const { bgStatusOf } = await import("../src/screens/programs/model");
  assert.deepEqual(bgStatusOf({ available: true, persist: true, allowed: true, enabled: false, running: true, failed: false, login: true }),
    { available: true, allowed: true, enabled: false, running: true, failed: false, login: true, persist: true });
  assert.deepEqual(bgStatusOf({ available: true, persist: "yes", login: 1 }),
    { available: true, allowed: false, enabled: false, running: false, failed: false, login: false, persist: false });
  for (const odd of [null, "running", [true]]) assert.equal(bgStatusOf(odd), null);
});

test("the list's run reading answers idle rows without a call of their own", () => {
  const map = runningMapOf({ "acme.a": false, "acme.b": true, "acme.c": "yes" });
  assert.deepEqual(map, { "acme.a": false, "acme.b": true });
  assert.equal(runningMapOf([true]), null);
  assert.equal(runStatusFromList(map, "acme.a"), IDLE_STATUS);
  assert.equal(runStatusFromList(map, "acme.b"), null);
  assert.equal(runStatusFromList(map, "acme.new"), null);
  assert.equal(runStatusFromList(null, "acme.a"), null);
});

test("a row asks for itself only when something of it runs or a part changed after its first reading", () => {
  const cases: [boolean, [string | undefined, string | undefined] | null, [string | undefined, string | undefined], boolean][] = [
    [false, null, [undefined, undefined], true],
    [true, null, [undefined, undefined], false],
    [true, [undefined, undefined], [undefined, "stopped"], false], // the part's first reading
    [true, [undefined, undefined], ["closed", undefined], false],
    [true, [undefined, "stopped"], [undefined, "running"], true],
    [true, [undefined, "running"], [undefined, "stopped"], true], // stopped since: what else runs?
    [true, null, ["open", undefined], true],
    [true, ["open", undefined], ["closed", undefined], true],
    [true, null, [undefined, "restarting"], true],
    [true, [undefined, "stopped"], [undefined, "stopped"], false],
  ];
  for (const [idle, before, now, want] of cases) {
    const phases = (p: [string | undefined, string | undefined]) => ({ ui: p[0], bg: p[1] }) as Parameters<typeof needsOwnReading>[2];
    assert.equal(needsOwnReading(idle, before && phases(before), phases(now)), want, JSON.stringify([idle, before, now]));
  }
});

test("what blocks an update reads as one verdict, with the processes when it runs", () => {
  const proc = { pid: 41, name: "fakeprog", closable: true };
  const other = { pid: 52, name: "fakeprog", closable: false, reason: "başka bir kullanıcının" };
  const cases: [unknown, string | null, number][] = [
    [{ processKnown: true, running: true, perUser: false, silentCapable: true, silent: false, processes: [proc, other, { pid: 0 }] }, "running", 2],
    [{ processKnown: true, running: false, silentCapable: true, silent: true, processes: [] }, "silent", 0],
    [{ processKnown: true, running: false, silentCapable: false, silent: false, processes: [] }, "interactive", 0],
    [{ processKnown: false, running: false, silentCapable: true, silent: false, processes: [] }, "unknown", 0],
    [{ running: "no" }, null, 0],
  ];
  for (const [answer, verdict, count] of cases) {
    const p = updateProbeOf(answer);
    assert.equal(p ? updateVerdict(p) : null, verdict, JSON.stringify(answer));
    assert.equal(p?.processes.length ?? 0, count);
  }
  const probe = updateProbeOf(cases[0][0]);
  assert.deepEqual(probe?.processes[1], { pid: 52, name: "fakeprog", closable: false, reason: "başka bir kullanıcının" });
  const none = { stoppedUi: false, stoppedBackground: false, closed: [], remaining: [], others: [] };
  assert.equal(canForce(none), false);
  assert.equal(canForce({ ...none, remaining: [{ pid: 41, name: "fakeprog", closable: true, reason: null }] }), true);
  assert.equal(canForce({ ...none, others: [{ pid: 52, name: "fakeprog", closable: false, reason: "x" }] }), false);
});

test("a reading that still finds the program running after its parts closed is read again", () => {
  const running = { running: true, ui: false, background: false, processes: [{ pid: 41, name: "fakeprog", closable: true, reason: null }] };
  const cases: [boolean, string | undefined, string | undefined, boolean][] = [
    [true, "closed", "stopped", true],
    [true, undefined, undefined, true],
    [true, "open", "stopped", false],
    [true, "starting", undefined, false],
    [true, "closed", "running", false],
    [true, "closed", "restarting", false],
    [false, "closed", "stopped", false],
  ];
  for (const [runs, ui, bg, want] of cases) {
    const s = runs ? running : IDLE_STATUS;
    assert.equal(stillEnding(s, { ui, bg } as Parameters<typeof stillEnding>[1]), want, JSON.stringify([runs, ui, bg]));
  }
});
