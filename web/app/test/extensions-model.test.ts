import assert from "node:assert/strict";
import { test } from "node:test";
import { absorbIdOf, DEVICE_USES_KEPT, withDeviceUse, sdkSavedOf, shortcutsOf, backgroundsOf, bgShown, canOpen, canSwitchHere, entriesOf, entryOf, granted, matches, newPermissions, preparedPermissions, shownState } from "../src/screens/extensions/model";

const MANIFEST = {
  name: "Notlar",
  description: "Kısa notlar",
  permissions: [
    { reason: { tr: "Sayfa açmak için", en: "To open pages" }, browser: "open" },
    { reason: ["Anlık", "Realtime"], "velorn.realtime": true },
    { reason: { tr: "iki anahtar" }, camera: true, microphone: true },
    { reason: { tr: "Siteler" }, net: ["a.example"] },
    { reason: { tr: "Seçtikleriniz" }, net: { userHosts: true } },
    { reason: { tr: "bilinmeyen biçim" }, location: 3 },
    { reason: { tr: "yine" }, browser: "open" },
  ],
};
const ENTRY = { id: "e2e.notes", version: "1.0.0", trust: "verified", dev: false, enabled: true, blocked: null, error: null, grants: {}, manifest: MANIFEST, pendingVersion: null };

test("an install entry read for the screen", () => {
  const e = entryOf({ ...ENTRY, grants: { "browser.open": true, "net.user": { hosts: ["B.example", "a.example", "b.example", 7] } } });
  assert.ok(e);
  assert.equal(e.name, "Notlar");
  // One permission per item; an item naming two is none; a repeated one counts once.
  assert.deepEqual(e.permissions.map((p) => [p.name, p.reason.tr, p.reason.en]), [
    ["browser.open", "Sayfa açmak için", "To open pages"],
    ["velorn.realtime", "Anlık", "Realtime"],
    ["net", "Siteler", null],
    ["net.user", "Seçtikleriniz", null],
  ]);
  assert.deepEqual(e.hosts, ["a.example", "b.example"]);
  assert.equal(granted(e, "browser.open"), true);
  assert.equal(granted(e, "net.user"), true);
  assert.equal(granted(e, "velorn.realtime"), false);
  // Without a manifest the id stands for the name.
  assert.equal(entryOf({ ...ENTRY, manifest: null })?.name, "e2e.notes");
  assert.deepEqual(entriesOf([ENTRY, { id: "" }, null, { version: "1" }]).map((x) => x.id), ["e2e.notes"]);
  assert.deepEqual(entriesOf({ not: "a list" }), []);
});

test("the state shown: what keeps an extension from running comes first", () => {
  // [change, state, can open, can be turned off or on here]
  const cases: [Record<string, unknown>, string, boolean, boolean][] = [
    [{}, "on", true, true],
    [{ pendingVersion: "1.1.0" }, "update", true, true],
    [{ pendingVersion: "1.0.0" }, "on", true, true],
    [{ enabled: false, pendingVersion: "1.1.0" }, "off", false, true],
    [{ enabled: false, disabledHere: true }, "off", false, true],
    [{ error: "paket bozuk", enabled: false }, "failed", false, true],
    [{ manifest: null }, "failed", false, true],
    [{ blocked: "Engellendi", error: "x", pendingVersion: "2.0.0" }, "blocked", false, false],
    [{ dev: true }, "on", true, false],
  ];
  for (const [change, state, open, switchable] of cases) {
    const e = entryOf({ ...ENTRY, ...change })!;
    assert.equal(shownState(e), state, JSON.stringify(change));
    assert.equal(canOpen(e), open, JSON.stringify(change));
    assert.equal(canSwitchHere(e), switchable, JSON.stringify(change));
  }
  assert.equal(entryOf({ ...ENTRY, disabledHere: "yes" })!.disabledHere, false);
});

test("the background part: named by the manifest, read from ext_bg_status", () => {
  const cases: [unknown, boolean][] = [
    [{ ...MANIFEST, entry: { ui: "index.html", background: "bg.js" } }, true],
    [{ ...MANIFEST, entry: { ui: "index.html" } }, false],
    [{ ...MANIFEST, entry: { background: "" } }, false],
    [{ ...MANIFEST, entry: "bg.js" }, false],
    [null, false],
  ];
  for (const [manifest, has] of cases) assert.equal(entryOf({ ...ENTRY, manifest })!.hasBackground, has, JSON.stringify(manifest));

  const all = backgroundsOf({
    "a.run": { running: true, error: null, startedAt: 5 },
    "a.err": { running: false, error: "betik çöktü", startedAt: 5 },
    "a.stuck": { running: true, error: "arka plan durmadı", startedAt: 5 },
    "a.odd": { running: "yes" },
    "a.null": null,
  });
  assert.deepEqual(Object.keys(all).sort(), ["a.err", "a.run", "a.stuck"]);
  assert.deepEqual(
    ["a.run", "a.err", "a.stuck", "a.odd", "a.gone"].map((id) => bgShown(all[id])),
    ["running", "failed", "failed", "stopped", "stopped"],
  );
  assert.equal(all["a.err"].error, "betik çöktü");
  assert.deepEqual(backgroundsOf([{ running: true }]), {});
  assert.deepEqual(backgroundsOf(null), {});
});

test("an update's new permissions and the search", () => {
  assert.deepEqual(newPermissions(["browser.open"], ["camera", "browser.open", "camera", "location.precise"]), ["camera", "location.precise"]);
  assert.deepEqual(newPermissions(["a", "b"], ["a"]), []);
  assert.deepEqual(preparedPermissions({ manifest: {}, trust: "t", perms: { "velorn.realtime": true, "browser.open": "open" } }), ["browser.open", "velorn.realtime"]);
  assert.equal(preparedPermissions({ perms: [] }), null);
  const e = entryOf(ENTRY)!;
  for (const [q, want] of [["", true], ["  NOT", true], ["notes", true], ["takvim", false]] as const) assert.equal(matches(e, q), want, q);
});

test("a copy's entry names the extension it copies; its data comes from that one", () => {
  const copy = entryOf({ id: "acme.lib~acme.notes", version: "2.0.0", manifest: { name: "Kitaplık" }, copyOf: "acme.notes", instanceOf: "acme.lib" });
  assert.ok(copy);
  assert.deepEqual([copy.instanceOf, absorbIdOf(copy)], ["acme.lib", "acme.lib"]);
  const bare = entryOf({ id: "acme.lib~acme.notes", version: "2.0.0" });
  assert.ok(bare);
  assert.deepEqual([bare.instanceOf, absorbIdOf(bare)], [null, "acme.lib"]);
});

test("shortcuts and the SDK's answer are read as they came, anything else left out", () => {
  assert.deepEqual(shortcutsOf(["Ctrl+Shift+F9", "", 7, "Alt+K"]), ["Ctrl+Shift+F9", "Alt+K"]);
  assert.deepEqual(shortcutsOf({}), []);
  const ok = { version: "1.4.0", sha256: "ab".repeat(32), size: 12, path: "/home/a/Downloads/sdk.zip" };
  assert.deepEqual(sdkSavedOf(ok), ok);
  for (const bad of [null, "x", { ...ok, size: -1 }, { ...ok, size: 1.5 }, { ...ok, path: "" }, { ...ok, version: 1 }]) assert.equal(sdkSavedOf(bad), null, JSON.stringify(bad));
});

test("an extension's use of a device is kept once per device and window, newest first, from payloads of the back end's form only", () => {
  let uses = withDeviceUse([], { label: "main", kind: "camera", exts: ["a.cam", "b.cam", 5, ""] }, 1);
  assert.deepEqual(uses.map((u) => [u.extId, u.kind, u.window, u.at]), [["b.cam", "camera", "main", 1], ["a.cam", "camera", "main", 1]]);
  uses = withDeviceUse(uses, { label: "main", kind: "camera", exts: ["a.cam"] }, 2);
  assert.deepEqual(uses.map((u) => [u.extId, u.at]), [["a.cam", 2], ["b.cam", 1]]);
  for (const bad of [null, { label: "main", kind: "camera" }, { label: "", kind: "camera", exts: ["x"] }, { label: "main", kind: 3, exts: ["x"] }, { label: "main", kind: "camera", exts: "x" }])
    assert.equal(withDeviceUse(uses, bad, 3), uses, JSON.stringify(bad));
  uses = withDeviceUse(uses, { label: "main", kind: "microphone", exts: Array.from({ length: 500 }, (_, i) => `m${i}`) }, 4);
  assert.equal(uses.length, DEVICE_USES_KEPT);
});
