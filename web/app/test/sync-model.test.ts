import assert from "node:assert/strict";
import { test } from "node:test";
import { initialSync, mirrorOfRow, mirrorsWith, relPathOf, rootsWith, rowsOf, shareMirrorsWith, shareOfRow, versionRole, versionsOf, versionsShown, withConflict, withoutConflict, withStatus, type SyncConfig, type SyncStatus, type SyncView } from "../src/screens/sync/model";

const config: SyncConfig = {
  deviceId: 7,
  name: "desk",
  roots: [
    { localPath: "/home/ayse/Belgeler", relPath: "Belgeler", kind: "dir", mode: "rw", enabled: true },
    { localPath: "/home/ayse/Foto", relPath: "Foto", kind: "dir", mode: "ro", enabled: false },
    { localPath: "/home/ayse", relPath: "", kind: "dir", mode: "rw", enabled: false, disabledReason: "home" },
  ],
  mirrors: [{ sourceDeviceId: 9, sourcePath: "Work", enabled: true }],
  mirrorRoot: null,
  paused: false,
  shareMirrors: [{ shareId: 3, ownerUsername: "ece", deviceId: 11, deviceSlug: "pad", path: "Ortak/Plan", kind: "dir", mode: "ro", enabled: true }],
  secureRoots: ["/Belgeler/"],
};

function status(state: string, extra: Partial<SyncStatus> = {}): SyncStatus {
  return { state, queued: 0, transferring: null, lastSyncAt: null, error: null, lastSeq: 0, ...extra };
}

test("the local path a folder is added with gives the service path people expect", () => {
  const cases: [string, string][] = [
    ["/home/ayse/Belgeler", "Belgeler"],
    ["/home/ayse/Belgeler/", "Belgeler"],
    ["/home/ayse/a/b", "a/b"],
    ["/Users/ana/Docs", "Docs"],
    ["/srv/data", "srv/data"],
    ["C:\\Users\\ana\\Docs", "C/Users/ana/Docs"],
    ["c:/x", "C/x"],
    ["/storage/emulated/0/DCIM", "DCIM"],
    ["/home/ayse", "home/ayse"],
  ];
  for (const [local, rel] of cases) assert.equal(relPathOf(local), rel, local);
});

test("every kind of row says its state; the engine's state wins over a finished pass", () => {
  const cases: [string, Partial<SyncStatus>, string[]][] = [
    ["idle", {}, ["waiting", "paused", "stopped", "waiting", "waiting"]],
    ["idle", { lastSyncAt: "2025-03-07T09:05:00Z" }, ["upToDate", "paused", "stopped", "upToDate", "upToDate"]],
    ["syncing", { queued: 3 }, ["syncing", "paused", "stopped", "syncing", "syncing"]],
    ["paused", {}, ["paused", "paused", "stopped", "paused", "paused"]],
    ["disabled", {}, ["disabled", "paused", "stopped", "disabled", "disabled"]],
    ["offline", { error: "Sunucuya ulaşılamıyor" }, ["offline", "paused", "stopped", "offline", "offline"]],
    ["error", { error: "Tarama/yükleme: disk" }, ["failed", "paused", "stopped", "failed", "failed"]],
    ["quota", { error: "Alan dolu" }, ["quota", "paused", "stopped", "quota", "quota"]],
  ];
  for (const [state, extra, want] of cases) {
    const rows = rowsOf(withStatus({ ...initialSync, config }, status(state, extra), 0));
    assert.deepEqual(rows.map((r) => r.state), want, state);
  }
  const rows = rowsOf(withStatus({ ...initialSync, config }, status("error", { error: "Tarama/yükleme: disk" }), 0));
  assert.deepEqual(rows.map((r) => [r.kind, r.name, r.remote, r.secure, r.reason]), [
    ["root", "Belgeler", "Belgeler", true, "Tarama/yükleme: disk"],
    ["root", "Foto", "Foto", false, null],
    ["root", "ayse", "/", false, "home"],
    ["mirror", "Work", "9:Work", false, "Tarama/yükleme: disk"],
    ["share", "Plan", "ece/pad/Ortak/Plan", false, "Tarama/yükleme: disk"],
  ]);
  assert.deepEqual(rowsOf({ ...initialSync, config }).map((r) => r.state), ["loading", "paused", "stopped", "loading", "loading"]);
});

test("a root stopped on its own says so on its row alone, and the mirror root's on the copies' rows", () => {
  const two: SyncConfig = { ...config, roots: [config.roots[0], { ...config.roots[1], enabled: true }], secureRoots: [] };
  const belgeler = { localPath: "/home/ayse/Belgeler", error: "Eşitlenen klasörün yerinde başka bir klasör var: /home/ayse/Belgeler" };
  const copies = { localPath: "/home/ayse/Velorn", error: "Eşitlenen klasörün yerinde başka bir klasör var: /home/ayse/Velorn", mirrorRoot: true };
  const done = { lastSyncAt: "2025-03-07T09:05:00Z" };
  const cases: [string, SyncStatus, [string, string | null][]][] = [
    ["the push failed for one root alone", status("error", { ...done, error: `Tarama/yükleme: ${belgeler.error}`, rootErrors: [belgeler], errorOfRoots: true }),
      [["failed", belgeler.error], ["upToDate", null], ["upToDate", null], ["upToDate", null]]],
    ["another failure besides", status("error", { ...done, error: "Sunucudan çekme: 2 dosya uygulanamadı: x", rootErrors: [belgeler] }),
      [["failed", belgeler.error], ["failed", "Sunucudan çekme: 2 dosya uygulanamadı: x"], ["failed", "Sunucudan çekme: 2 dosya uygulanamadı: x"], ["failed", "Sunucudan çekme: 2 dosya uygulanamadı: x"]]],
    ["the mirror root alone", status("error", { ...done, error: `Tarama/yükleme: ${copies.error}`, rootErrors: [copies], errorOfRoots: true }),
      [["upToDate", null], ["upToDate", null], ["failed", copies.error], ["failed", copies.error]]],
    ["paused meanwhile", status("paused", { ...done, rootErrors: [belgeler] }),
      [["paused", null], ["paused", null], ["paused", null], ["paused", null]]],
  ];
  for (const [name, s, want] of cases) {
    const rows = rowsOf(withStatus({ ...initialSync, config: two }, s, 0));
    assert.deepEqual(rows.map((r) => [r.state, r.reason]), want, name);
  }
});

test("conflicts count against the row whose namespace and path hold them, and a done pass never hides them", () => {
  let v: SyncView = withStatus({ ...initialSync, config }, status("idle", { lastSyncAt: "2025-03-07T09:05:00Z" }), 0);
  const conflict = { nodeId: 1, path: "Belgeler/rapor.pdf", deviceId: 7, versionId: 4, headVersionId: 5, at: "2025-03-07T09:00:00Z" };
  v = withConflict(v, conflict);
  v = withConflict(v, { ...conflict, headVersionId: 6 }); // the same node again replaces it
  v = withConflict(v, { ...conflict, nodeId: 2, path: "Work/plan.txt", deviceId: 9 });
  v = withConflict(v, { ...conflict, nodeId: 3, path: "Belgelerim/x", deviceId: 7 }); // another folder
  assert.equal(v.conflicts.length, 3);
  assert.equal(v.conflicts.find((c) => c.nodeId === 1)?.headVersionId, 6);
  // The whole-device root ("") holds both of device 7's.
  assert.deepEqual(rowsOf(v).map((r) => [r.state, r.conflicts]), [["conflicts", 1], ["paused", 0], ["stopped", 2], ["conflicts", 1], ["upToDate", 0]]);
  v = withoutConflict(withoutConflict(v, 1), 2);
  assert.deepEqual(rowsOf(v).map((r) => r.state), ["upToDate", "paused", "stopped", "upToDate", "upToDate"]);
});

test("a pass counts a file done when the next one starts or the pass ends", () => {
  let v: SyncView = { ...initialSync, config };
  const t = (name: string) => ({ name, progress: 0.5, dir: "up" });
  v = withStatus(v, status("syncing", { queued: 3 }), 0);
  v = withStatus(v, status("syncing", { queued: 3, transferring: t("a") }), 1000);
  v = withStatus(v, status("syncing", { queued: 3, transferring: t("a") }), 1500);
  v = withStatus(v, status("syncing", { queued: 3, transferring: t("b") }), 2000);
  v = withStatus(v, status("syncing", { queued: 3, transferring: t("c") }), 3000);
  assert.equal(v.pass?.done, 2);
  assert.equal(v.pass?.current, "c");
  v = withStatus(v, status("idle", { lastSyncAt: "2025-03-07T09:05:00Z" }), 4000);
  assert.equal(v.pass, null);
  assert.equal(v.lastPass?.done, 2);
});

test("changing or removing one root sends the others as they were", () => {
  assert.deepEqual(rootsWith(config.roots, "Foto", { enabled: true }).map((r) => [r.relPath, r.enabled]), [["Belgeler", true], ["Foto", true], ["", false]]);
  assert.deepEqual(rootsWith(config.roots, "Belgeler", null).map((r) => r.relPath), ["Foto", ""]);
  assert.deepEqual(rootsWith(config.roots, "none", null), config.roots);
});

test("a mirror is paused, resumed or removed alone, matched by its device and path, and sent as its own members", () => {
  const mirrors = [
    { sourceDeviceId: 7, sourcePath: "Belgeler", enabled: true, extra: "x" },
    { sourceDeviceId: 7, sourcePath: "", enabled: true },
    { sourceDeviceId: 8, sourcePath: "Belgeler", enabled: false },
  ];
  assert.deepEqual(mirrorsWith(mirrors, 7, "Belgeler", { enabled: false }), [
    { sourceDeviceId: 7, sourcePath: "Belgeler", enabled: false },
    { sourceDeviceId: 7, sourcePath: "", enabled: true },
    { sourceDeviceId: 8, sourcePath: "Belgeler", enabled: false },
  ]);
  assert.deepEqual(mirrorsWith(mirrors, 8, "Belgeler", { enabled: true, sourceDeviceId: 9 }).map((m) => [m.sourceDeviceId, m.enabled]), [[7, true], [7, true], [8, true]]);
  assert.deepEqual(mirrorsWith(mirrors, 7, "", null).map((m) => [m.sourceDeviceId, m.sourcePath]), [[7, "Belgeler"], [8, "Belgeler"]]);
  assert.deepEqual(mirrorsWith(mirrors, 9, "Belgeler", null).length, 3);
  // The row's key names the mirror back, whatever its path holds.
  for (const m of [...mirrors, { sourceDeviceId: 7, sourcePath: "a:b/\u05e9\n<i>", enabled: true }]) {
    const row = rowsOf({ ...initialSync, config: { deviceId: 1, name: null, roots: [], mirrors: [m], mirrorRoot: null, paused: false, shareMirrors: [], secureRoots: [] } })[0];
    assert.deepEqual(mirrorOfRow(row.key), { deviceId: m.sourceDeviceId, path: m.sourcePath });
    assert.equal(shareOfRow(row.key), null);
  }
  assert.equal(mirrorOfRow("root:Belgeler"), null);
});

test("a shared folder's mirror is changed or removed by its share alone", () => {
  const share = (shareId: number, enabled: boolean) => ({ shareId, ownerUsername: "ayşe", deviceId: 3, deviceSlug: "ofis", path: "Ortak", kind: "dir", mode: "rw", enabled });
  const list = [share(1, true), share(2, true)];
  assert.deepEqual(shareMirrorsWith(list, 2, { enabled: false }), [share(1, true), share(2, false)]);
  assert.deepEqual(shareMirrorsWith(list, 1, null), [share(2, true)]);
  assert.deepEqual(shareMirrorsWith(list, 5, null), list);
  assert.equal(shareOfRow("share:12"), 12);
  assert.equal(shareOfRow("mirror:12:x"), null);
});

test("a file's versions: whole entries only, and each one's place in the conflict", () => {
  const answer = [
    { id: 11, hash: "aa", size: 19, authorDeviceId: 7 },
    { id: 12, hash: "bb", size: "19", authorDeviceId: null },
    { id: "13", hash: "cc" },
    { id: 14, hash: "" },
    { id: 15, hash: "dd", size: -1, authorDeviceId: 2.5 },
    null,
  ];
  const versions = versionsOf(answer);
  assert.deepEqual(versions, [
    { id: 11, hash: "aa", size: 19, authorDeviceId: 7 },
    { id: 12, hash: "bb", size: null, authorDeviceId: null },
    { id: 15, hash: "dd", size: null, authorDeviceId: null },
  ]);
  for (const none of [null, {}, "x", { versions: [] }]) assert.deepEqual(versionsOf(none), []);
  const conflict = { nodeId: 3, path: "Docs/a.txt", deviceId: 7, versionId: 11, headVersionId: 15, at: "" };
  assert.deepEqual(versions.map((v) => versionRole(v, conflict)), ["here", "other", "cloud"]);
});

test("a panel lists a bounded number of versions, the conflict's two always among them", () => {
  const v = (id: number) => ({ id, hash: `h${id}`, size: null, authorDeviceId: null });
  const range = (from: number, to: number) => Array.from({ length: to - from + 1 }, (_, i) => v(from + i));
  const conflict = { nodeId: 3, path: "Docs/a.txt", deviceId: 7, versionId: 2, headVersionId: 99_000, at: "" };
  const cases: [string, ReturnType<typeof v>[], number, number[], number][] = [
    ["fewer than the bound: all, as listed", [v(2), v(5), v(99_000)], 5, [2, 5, 99_000], 0],
    ["the bound exactly", range(1, 5), 5, [1, 2, 3, 4, 5], 0],
    ["a hundred thousand: the two named and the last others", range(1, 100_000), 5, [2, 99_000, 99_998, 99_999, 100_000], 99_995],
    ["an id listed twice counts once", [v(2), v(2), v(3), v(3), v(4)], 5, [2, 3, 4], 0],
    ["neither named among them", range(10, 20), 3, [18, 19, 20], 8],
  ];
  for (const [what, list, max, ids, hidden] of cases) {
    const out = versionsShown(list, conflict, max);
    assert.deepEqual(out.shown.map((x) => x.id), ids, what);
    assert.equal(out.hidden, hidden, what);
  }
});
