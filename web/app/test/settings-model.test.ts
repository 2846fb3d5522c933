import assert from "node:assert/strict";
import { test } from "node:test";
import { bgMaxOf, deviceSettingsOf, folderOf, knownSettings } from "../src/screens/settings/model";

test("the service's answer to a settings call: the document on a 2xx, the service's words otherwise", () => {
  const cases: [unknown, unknown][] = [
    [{ status: 200, body: { downloadDir: "/home/a/İndirilenler", askEveryTime: true } }, { ok: true, doc: { downloadDir: "/home/a/İndirilenler", askEveryTime: true } }],
    [{ status: 204, body: null }, { ok: true, doc: {} }],
    [{ status: 200, body: [1, 2] }, { ok: false, status: 200, message: "bad_answer" }],
    [{ status: 403, body: { error: "forbidden" } }, { ok: false, status: 403, message: "forbidden" }],
    [{ status: 400, body: { error: "invalid_settings", message: "Ayar geçersiz" } }, { ok: false, status: 400, message: "Ayar geçersiz" }],
    [{ status: 500, body: null }, { ok: false, status: 500, message: "HTTP 500" }],
    [{ status: 502, body: "<html>" }, { ok: false, status: 502, message: "HTTP 502" }],
    [null, { ok: false, status: 0, message: "HTTP 0" }],
    [{ status: "200", body: {} }, { ok: false, status: 0, message: "HTTP 0" }],
  ];
  for (const [answer, want] of cases) assert.deepEqual(deviceSettingsOf(answer), want, JSON.stringify(answer));
});

test("the document's download folder and question get controls; every other member is listed as it is", () => {
  assert.deepEqual(knownSettings({ downloadDir: "/d", askEveryTime: true, theme: "dark", limits: { n: 2 } }), {
    downloadDir: "/d",
    askEveryTime: true,
    others: [["theme", "dark"], ["limits", '{"n":2}']],
  });
  assert.deepEqual(knownSettings({ downloadDir: "", askEveryTime: "yes" }), { downloadDir: null, askEveryTime: false, others: [] });
});

test("the background limit is a whole number from 1 to 50; a folder is an absolute path", () => {
  const limits: [string, number | null][] = [["1", 1], [" 20 ", 20], ["50", 50], ["0", null], ["51", null], ["-3", null], ["2.5", null], ["", null], ["1e1", null], ["0050", null]];
  for (const [text, want] of limits) assert.equal(bgMaxOf(text), want, text);
  assert.equal(folderOf(" /home/a/İndirilenler/yeni "), "/home/a/İndirilenler/yeni");
  assert.equal(folderOf("İndirilenler"), null);
  assert.equal(folderOf("  "), null);
});
