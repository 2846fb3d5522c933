import assert from "node:assert/strict";
import { test } from "node:test";
import { formatBytes, formatDuration, formatPercent, formatSpeed, formatWhen, percent } from "../src/core/format";
import { fill, langOf } from "../src/core/i18n";

test("sizes in both languages, at every unit's edges", () => {
  const cases: [number, string, string][] = [
    [0, "0 B", "0 B"],
    [980, "980 B", "980 B"],
    [1023, "1023 B", "1023 B"],
    [1024, "1,0 KB", "1.0 KB"],
    [1536, "1,5 KB", "1.5 KB"],
    [10 * 1024 - 1, "10 KB", "10 KB"],
    [1024 * 1024 - 1, "1,0 MB", "1.0 MB"],
    [12.4 * 1024 * 1024, "12 MB", "12 MB"],
    [5 * 1024 ** 4, "5,0 TB", "5.0 TB"],
    [2 ** 64, "16384 PB", "16384 PB"],
    [-1, "?", "?"],
    [Number.NaN, "?", "?"],
  ];
  for (const [bytes, tr, en] of cases) {
    assert.equal(formatBytes(bytes, "tr"), tr, `tr ${bytes}`);
    assert.equal(formatBytes(bytes, "en"), en, `en ${bytes}`);
  }
  assert.equal(formatSpeed(1536, "tr"), "1,5 KB/sn");
  assert.equal(formatSpeed(1536, "en"), "1.5 KB/s");
});

test("durations keep their two largest units", () => {
  const cases: [number, string, string][] = [
    [0, "0 sn", "0 s"],
    [0.4, "0 sn", "0 s"],
    [45, "45 sn", "45 s"],
    [60, "1 dk", "1 min"],
    [200, "3 dk 20 sn", "3 min 20 s"],
    [3600, "1 sa", "1 h"],
    [3900, "1 sa 5 dk", "1 h 5 min"],
    [3601, "1 sa", "1 h"],
    [90000, "1 g 1 sa", "1 d 1 h"],
    [-5, "?", "?"],
    [Number.POSITIVE_INFINITY, "?", "?"],
  ];
  for (const [s, tr, en] of cases) {
    assert.equal(formatDuration(s, "tr"), tr, `tr ${s}`);
    assert.equal(formatDuration(s, "en"), en, `en ${s}`);
  }
});

test("a share never reads 100 before the whole is done, and Turkish puts the sign first", () => {
  assert.equal(percent(999, 1000), 99);
  assert.equal(percent(1000, 1000), 100);
  assert.equal(percent(1200, 1000), 100);
  assert.equal(percent(0, 0), null);
  assert.equal(percent(5, Number.NaN), null);
  assert.equal(formatPercent(42, "tr"), "%42");
  assert.equal(formatPercent(42, "en"), "42%");
});

test("moments read relative while recent, as a date after a day", () => {
  const now = Date.parse("2025-03-07T12:00:00Z");
  assert.equal(formatWhen("2025-03-07T11:59:30Z", now, "tr"), "az önce");
  assert.equal(formatWhen("2025-03-07T11:55:00Z", now, "en"), "5 min ago");
  assert.equal(formatWhen("2025-03-07T09:00:00Z", now, "tr"), "3 sa önce");
  assert.match(formatWhen("2025-03-01T09:05:00Z", now, "tr"), /^1\.03\.2025 \d\d:05$/);
  assert.equal(formatWhen("not a time", now, "tr"), "not a time");
});

test("the page's language follows the back end's rule", () => {
  const cases: [string, string][] = [["tr", "tr"], ["TR", "tr"], ["tr-TR", "tr"], ["tr_TR", "tr"], ["trk", "tr"], ["t", "en"], ["", "en"], ["en-US", "en"], ["C", "en"]];
  for (const [tag, lang] of cases) assert.equal(langOf(tag), lang, tag);
  assert.equal(fill("{} / {}", [1, "2"]), "1 / 2");
  assert.equal(fill("{} {}", [1]), "1 {}");
  assert.equal(fill("{0} {2} → {1}", ["a", "b", "c"]), "a c → b");
  assert.equal(fill("{3} {0}", ["a"]), "{3} a");
});
