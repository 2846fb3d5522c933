import assert from "node:assert/strict";
import { test } from "node:test";
import { clearFinished, figures, initialTransfers, isArchive, nameOfUrl, newDownload, visible, withDlResult, withProgress, upsert, type DlResult, type TransfersView } from "../src/screens/transfers/model";

const result = (r: Partial<DlResult>): DlResult => ({ ok: false, status: 0, loaded: 0, total: 0, path: null, code: null, message: null, canceled: false, ...r });

function started(): TransfersView {
  const v = { ...initialTransfers, items: [newDownload("d1", "https://api.example/storage/files/rapor%20son.pdf", "/home/a/Downloads/rapor son.pdf")] };
  return upsert(v, "d1", (t) => (t ? { ...t, state: "running" } : t));
}

test("progress moves a running download; speed and time left only while it runs", () => {
  let v = withProgress(started(), "d1", 1000, 10_000, 0);
  v = withProgress(v, "d1", 5000, 10_000, 1000);
  const t = v.items[0];
  assert.deepEqual([t.state, t.done, t.total], ["running", 5000, 10_000]);
  assert.deepEqual(figures(t), { speed: 4000, left: 1.25 });
  v = withDlResult(v, "d1", result({ ok: true, status: 200, loaded: 10_000, total: 10_000, path: "/home/a/Downloads/rapor son.pdf" }));
  assert.deepEqual(figures(v.items[0]), { speed: null, left: null });
  // A late event after the end changes nothing.
  const after = withProgress(v, "d1", 2000, 10_000, 3000);
  assert.deepEqual(after.items[0], v.items[0]);
});

test("each answer of dl_start ends the row in its own state", () => {
  const cases: [Partial<DlResult>, boolean, string, string | null][] = [
    [{ ok: true, loaded: 5, total: 5, path: "/x" }, false, "done", null],
    [{ canceled: true }, false, "canceled", null],
    [{ canceled: true }, true, "paused", null],
    [{ code: "exists", message: "exists" }, false, "skipped", "exists"],
    [{ status: 404, code: "http", message: "Dosya bulunamadı" }, false, "failed", "Dosya bulunamadı"],
    [{ status: 503 }, false, "failed", "HTTP 503"],
  ];
  for (const [r, pausing, state, error] of cases) {
    let v = started();
    if (pausing) v = upsert(v, "d1", (t) => (t ? { ...t, state: "pausing" } : t));
    const t = withDlResult(v, "d1", result(r)).items[0];
    assert.deepEqual([t.state, t.error], [state, error], JSON.stringify(r));
  }
});

test("filters and clearing keep what is still under way", () => {
  let v = started();
  v = { ...v, items: [...v.items, { ...v.items[0], id: "d2", state: "done" }, { ...v.items[0], id: "d3", state: "failed" }, { ...v.items[0], id: "d4", state: "paused" }] };
  const ids = (f: TransfersView["filter"]) => visible({ ...v, filter: f }).map((t) => t.id);
  assert.deepEqual(ids("all"), ["d1", "d2", "d3", "d4"]);
  assert.deepEqual(ids("active"), ["d1", "d4"]);
  assert.deepEqual(ids("done"), ["d2"]);
  assert.deepEqual(ids("failed"), ["d3"]);
  assert.deepEqual(clearFinished(v).items.map((t) => t.id), ["d1", "d4"]);
});

test("names come from the address; archives are known by their endings", () => {
  assert.equal(nameOfUrl("https://api.example/storage/files/rapor%20son.pdf"), "rapor son.pdf");
  assert.equal(nameOfUrl("https://api.example/"), "api.example");
  assert.equal(nameOfUrl("not a url"), "not a url");
  assert.deepEqual(["a.zip", "a.TAR.GZ", "a.tgz", "a.7z", "a.tar", "a.gz", "a.zip.txt"].map(isArchive), [true, true, true, true, true, false, false]);
});
