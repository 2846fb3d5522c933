import assert from "node:assert/strict";
import { test } from "node:test";
import { askStop, beforeStart, stopToSend, withStarting, withStopTold, base64Of, withResumable, clearFinished, figures, initialTransfers, isArchive, nameOfUrl, newDownload, newUpload, visible, withDlResult, withProgress, withUpResult, withExtSaved, folderOf, upsert, type DlResult, type TransfersView } from "../src/screens/transfers/model";
import { failureText, type Failure } from "../src/screens/transfers/reasons";
import { STALL_MS } from "../src/screens/transfers/model";
import { emptyRate } from "../src/core/rate";
import { setLang } from "../src/core/i18n";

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
  assert.deepEqual(figures(t), { speed: 4000, left: 1.25, stalled: null });
  // No data since: the speed and time left of then are not shown as now's; how long it has waited is.
  const cases: [number, ReturnType<typeof figures>][] = [
    [1000 + STALL_MS - 1, { speed: 4000, left: 1.25, stalled: null }],
    [1000 + STALL_MS, { speed: null, left: null, stalled: 10 }],
    [1000 + 95_500, { speed: null, left: null, stalled: 95 }],
  ];
  for (const [now, want] of cases) assert.deepEqual(figures(t, now), want, String(now));
  // Progress that tells the same count again is no data: the wait counts from the last new byte.
  const same = withProgress(withProgress(v, "d1", 5000, 10_000, 4000), "d1", 5000, 10_000, 8000).items[0];
  assert.deepEqual(figures(same, 1000 + STALL_MS - 1), { speed: null, left: null, stalled: null });
  assert.deepEqual(figures(same, 1000 + STALL_MS), { speed: null, left: null, stalled: 10 });
  // Started (or resumed) and nothing came yet: the wait counts from the start.
  const begun = withStarting(v, "d1", emptyRate, 50_000).items[0];
  assert.deepEqual(figures(begun, 50_000 + STALL_MS + 2500), { speed: null, left: null, stalled: 12 });
  assert.deepEqual(figures(begun, 50_000 + 1000), { speed: null, left: null, stalled: null });
  v = withDlResult(v, "d1", result({ ok: true, status: 200, loaded: 10_000, total: 10_000, path: "/home/a/Downloads/rapor son.pdf" }));
  assert.deepEqual(figures(v.items[0]), { speed: null, left: null, stalled: null });
  assert.deepEqual(figures(v.items[0], 1000 + 95_500), { speed: null, left: null, stalled: null });
  // A late event after the end changes nothing.
  const after = withProgress(v, "d1", 2000, 10_000, 3000);
  assert.deepEqual(after.items[0], v.items[0]);
});

test("each answer of dl_start ends the row in its own state", () => {
  const cases: [Partial<DlResult>, boolean, string, string | null][] = [
    [{ ok: true, loaded: 5, total: 5, path: "/x" }, false, "done", null],
    [{ canceled: true }, false, "canceled", null],
    [{ canceled: true }, true, "paused", null],
    [{ code: "exists", message: "exists" }, false, "skipped", null],
    [{ code: "exists", message: "Başka bir programın dosyası" }, false, "skipped", "Başka bir programın dosyası"],
    [{ status: 404, code: "http", message: "Dosya bulunamadı" }, false, "failed", "Dosya bulunamadı"],
    [{ status: 503 }, false, "failed", "Hizmet şu an yoğun ya da bakımda; biraz sonra yeniden deneyin. (HTTP 503)"],
    [{ status: 0, code: "net:connect", message: "net:connect" }, false, "failed", "Hizmete ulaşılamıyor; bağlantınızı denetleyip yeniden deneyin. (net:connect)"],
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

test("a file's bytes become base64 whole, however many slices they take", () => {
  const sizes = [0, 1, 2, 3, 0x8000 - 1, 0x8000, 0x8000 + 1, 3 * 0x8000 + 7, 1 << 20];
  for (const n of sizes) {
    const bytes = new Uint8Array(n);
    for (let i = 0; i < n; i++) bytes[i] = (i * 131 + 7) & 0xff;
    assert.equal(base64Of(bytes), Buffer.from(bytes).toString("base64"), String(n));
  }
});

test("an upload's answer: done on a 2xx, else the service's own message; a cancel asked for is cancelled", () => {
  const view = { ...initialTransfers, items: [{ ...newUpload("up:a", "<b>rapor</b>.pdf", 500, "https://svc"), state: "running" as const, done: 300 }] };
  const cases: [unknown, boolean, string, string | null, number][] = [
    [{ status: 200, body: '{"fileId":"f1"}' }, false, "done", null, 500],
    [{ status: 201, body: "" }, false, "done", null, 500],
    [{ status: 507, body: '{"error":"quota_exceeded","message":"Depolama alanı doldu"}' }, false, "failed", "Depolama alanı doldu", 300],
    [{ status: 409, body: '{"error":"exists"}' }, false, "failed", "Hizmet bu isteği geri çevirdi. (exists)", 300],
    [{ status: 409, body: '{"error":"already_completed"}' }, false, "done", null, 500],
    [{ status: 502, body: "<html>Bad gateway</html>" }, false, "failed", "Hizmet bir hatayla yanıt verdi; yeniden deneyin. (HTTP 502)", 300],
    [{ status: 500, body: "   " }, false, "failed", "Hizmet bir hatayla yanıt verdi; yeniden deneyin. (HTTP 500)", 300],
    [{ status: 503, body: '{"error":"server_unavailable"}', retryAfter: 30 }, false, "failed", "Hizmet şu an yoğun ya da bakımda; 30 sn sonra yeniden deneyin. (server_unavailable)", 300],
    [{ status: 401, body: '{"error":"unauthorized"}' }, false, "failed", "Hizmet oturumu kabul etmedi; giriş yaptıktan sonra sürdürün. (HTTP 401)", 300],
    [{ status: 299.5 }, false, "failed", "Hizmetten yanıt gelmedi; yeniden deneyin.", 300],
    [null, false, "failed", "Hizmetten yanıt gelmedi; yeniden deneyin.", 300],
    [{ status: 200 }, true, "canceled", null, 300],
  ];
  for (const [answer, canceled, state, error, done] of cases) {
    const t = withUpResult(view, "up:a", answer, canceled).items[0];
    assert.equal(t.state, state, JSON.stringify(answer));
    assert.equal(t.error, error, JSON.stringify(answer));
    assert.equal(t.done, done, JSON.stringify(answer));
  }
  assert.equal(withUpResult(view, "up:other", { status: 200 }, false), view);
});

test("uploads kept to be resumed show as paused rows: a listed one turns paused, an unseen one is added", () => {
  const view = {
    ...initialTransfers,
    items: [
      { ...newUpload("up:a", "a.bin", 10, "https://svc"), state: "failed" as const, error: "HTTP 401" },
      { ...newUpload("up:b", "b.bin", 10, "https://svc"), state: "running" as const },
    ],
  };
  const next = withResumable(view, [
    { id: "a", fileName: "a.bin", size: 10, apiBase: "https://svc" },
    { id: "b", fileName: "b.bin", size: 10 },
    { id: "c", fileName: "<b>c</b>.bin", size: 4096, apiBase: "https://svc" },
    { id: "d", size: -1 },
    { id: "", fileName: "x" },
    { fileName: "no id" },
    null,
  ]);
  assert.deepEqual(
    next.items.map((t) => [t.id, t.name, t.state, t.total, t.resumable ?? false]),
    [
      ["up:a", "a.bin", "paused", 10, true],
      ["up:b", "b.bin", "running", 10, false],
      ["up:c", "<b>c</b>.bin", "paused", 4096, true],
      ["up:d", "d", "paused", null, true],
    ],
  );
  assert.equal(withResumable(view, null), view);
  // Resumed to its end, or given up, it is no longer resumable.
  assert.equal(withUpResult(next, "up:a", { status: 200 }, false).items[0].resumable, false);
  assert.equal(withUpResult(next, "up:c", null, true).items[2].state, "canceled");
});

// The start of a download as the page drives it, with the person's pause or cancel clicked at one of its
// points: while the token is asked for, while dl_start is on its way, or once progress came. Each row:
// where the click lands, what it is, the dl_cancel calls sent (discard flags) and the row's end.
test("a pause or cancel clicked at any point of a download's start is applied, never lost", () => {
  type Point = "token" | "asked" | "known";
  const cases: [Point, "pause" | "cancel", boolean[], string][] = [
    ["token", "pause", [], "paused"],
    ["token", "cancel", [], "canceled"],
    ["asked", "pause", [false, false], "paused"],
    ["asked", "cancel", [true, true], "canceled"],
    ["known", "pause", [false], "paused"],
    ["known", "cancel", [true], "canceled"],
  ];
  for (const [point, kind, wantSent, wantState] of cases) {
    const label = `${kind} at ${point}`;
    const sent: boolean[] = [];
    let v: TransfersView = { ...initialTransfers, items: [newDownload("d1", "https://api.example/storage/files/a.bin", "/d/a.bin")] };
    v = withStarting(v, "d1", v.items[0].rate);
    const click = () => {
      const r = askStop(v, "d1", kind);
      v = r.view;
      if (r.send) sent.push(kind === "cancel");
    };
    const progress = (done: number) => {
      v = withProgress(v, "d1", done, 1000, done);
      const again = stopToSend(v.items[0]);
      if (again) {
        sent.push(again === "cancel");
        v = withStopTold(v, "d1");
      }
    };
    if (point === "token") click();
    const start = beforeStart(v, "d1");
    v = start.view;
    if (start.go) {
      if (point === "asked") click();
      progress(100);
      if (point === "known") click();
      progress(200); // a late event does not send the stop a third time
      // The cancel that reached the download ends dl_start as cancelled.
      v = withDlResult(v, "d1", result({ canceled: true }));
    }
    assert.equal(start.go, point !== "token", label);
    assert.deepEqual(sent, wantSent, label);
    assert.deepEqual([v.items[0].state, v.items[0].intent], [wantState, null], label);
  }
});

test("a cancel after a pause wins; a pause after a cancel changes nothing; a resume starts afresh", () => {
  let v: TransfersView = { ...initialTransfers, items: [newDownload("d1", "https://api.example/storage/files/a.bin", "/d/a.bin")] };
  v = withStarting(v, "d1", v.items[0].rate);
  v = askStop(v, "d1", "pause").view;
  v = askStop(v, "d1", "cancel").view;
  assert.equal(askStop(v, "d1", "pause").send, false);
  v = askStop(v, "d1", "pause").view;
  assert.equal(v.items[0].intent, "cancel");
  assert.equal(beforeStart(v, "d1").view.items[0].state, "canceled");
  // Paused before it began: a resume asks for the token again with nothing left over.
  v = withStarting(v, "d1", v.items[0].rate);
  v = askStop(v, "d1", "pause").view;
  v = beforeStart(v, "d1").view;
  assert.equal(v.items[0].state, "paused");
  v = withStarting(v, "d1", v.items[0].rate);
  assert.deepEqual([v.items[0].state, v.items[0].intent, v.items[0].backend], ["running", null, "none"]);
  const go = beforeStart(v, "d1");
  assert.deepEqual([go.go, go.view.items[0].backend], [true, "asked"]);
  // A stop for a finished or unknown row does nothing.
  const done = withDlResult(go.view, "d1", result({ ok: true, loaded: 5, total: 5, path: "/d/a.bin" }));
  assert.deepEqual(askStop(done, "d1", "pause"), { view: done, send: false });
  assert.deepEqual(askStop(done, "nope", "cancel"), { view: done, send: false });
});

test("a transfer that stopped says why in words, the bare code after them, never an error page's markup", () => {
  const cases: [Failure, string][] = [
    [{ code: "net:connect", message: "net:connect" }, "Hizmete ulaşılamıyor; bağlantınızı denetleyip yeniden deneyin. (net:connect)"],
    [{ message: "net:timeout" }, "Hizmet zamanında yanıt vermedi; yeniden deneyin. (net:timeout)"],
    [{ message: "net:other: Connection reset by peer" }, "Hizmetle bağlantı yarıda koptu; yeniden deneyin. (net:other)"],
    [{ status: 403 }, "Hizmet oturumu kabul etmedi; giriş yaptıktan sonra sürdürün. (HTTP 403)"],
    [{ status: 429, retryAfter: 2.5 }, "Hizmet şu an yoğun ya da bakımda; 3 sn sonra yeniden deneyin. (HTTP 429)"],
    [{ status: 503, code: "maintenance", message: "Bakım: 10 dakika" }, "Bakım: 10 dakika"],
    [{ status: 500, message: "HTTP 500" }, "Hizmet bir hatayla yanıt verdi; yeniden deneyin. (HTTP 500)"],
    [{ code: "HTTP 502", message: "HTTP 502" }, "Hizmet bir hatayla yanıt verdi; yeniden deneyin. (HTTP 502)"],
    [{ status: 404, code: "http", message: "Dosya bulunamadı" }, "Dosya bulunamadı"],
    [{ status: 410, message: "HTTP 410" }, "Hizmet bu isteği geri çevirdi. (HTTP 410)"],
    [{ message: "io: dosya gönderilirken değişti" }, "io: dosya gönderilirken değişti"],
    [{ status: 416, code: "incomplete" }, "Hizmet dosyanın yalnızca bir kısmını gönderdi ve geri kalanı yok; indirmeyi yeniden başlatın. (incomplete)"],
    [{ message: "incomplete" }, "Hizmet dosyanın yalnızca bir kısmını gönderdi ve geri kalanı yok; indirmeyi yeniden başlatın. (incomplete)"],
    [{}, "Hizmetten yanıt gelmedi; yeniden deneyin."],
  ];
  for (const [f, want] of cases) assert.equal(failureText(f), want, JSON.stringify(f));
  setLang("en");
  try {
    assert.equal(failureText({ status: 503, retryAfter: 60 }), "The service is busy or under maintenance; try again in 60 s. (HTTP 503)");
  } finally {
    setLang("tr");
  }
});

test("a file an extension saved into the downloads folder is a finished row named after the file and the extension", () => {
  const cases: [string, unknown, { name: string; total: number | null; savedBy: string; path: string | null } | null][] = [
    ["as the back end tells it", { extId: "acme.report", app: "Rapor", name: "rapor (1).txt", size: 7, path: "/home/e/İndirilenler/rapor (1).txt" },
      { name: "rapor (1).txt", total: 7, savedBy: "Rapor", path: "/home/e/İndirilenler/rapor (1).txt" }],
    ["an extension without a name of its own", { extId: "acme.report", app: "", name: "a.txt", size: 0 }, { name: "a.txt", total: 0, savedBy: "acme.report", path: null }],
    ["a size that is no byte count", { extId: "x", app: "X", name: "a.txt", size: -1, path: 5 }, { name: "a.txt", total: null, savedBy: "X", path: null }],
    ["no file name", { extId: "x", app: "X", name: "", size: 1 }, null],
    ["no payload", null, null],
  ];
  for (const [what, payload, want] of cases) {
    const view = withExtSaved(initialTransfers, "ext-saved-1", payload);
    if (!want) {
      assert.equal(view, initialTransfers, what);
      continue;
    }
    assert.equal(view.items.length, 1, what);
    const row = view.items[0];
    assert.deepEqual({ name: row.name, total: row.total, savedBy: row.savedBy, path: row.path }, want, what);
    assert.deepEqual([row.id, row.direction, row.state, row.error], ["ext-saved-1", "down", "done", null], what);
  }
  // Finished, it shows among the done ones and goes with the finished ones.
  const two = withExtSaved(withExtSaved(initialTransfers, "ext-saved-1", { app: "R", name: "a.txt", size: 1 }), "ext-saved-2", { app: "R", name: "a (1).txt", size: 2 });
  assert.deepEqual(visible({ ...two, filter: "done" }).map((r) => r.name), ["a.txt", "a (1).txt"]);
  assert.deepEqual(visible({ ...two, filter: "active" }), []);
  assert.deepEqual(clearFinished(two).items, []);
  assert.deepEqual(["/home/e/İndirilenler/rapor (1).txt", "/rapor.txt", "rapor.txt"].map(folderOf), ["/home/e/İndirilenler", "/", "rapor.txt"]);
});
