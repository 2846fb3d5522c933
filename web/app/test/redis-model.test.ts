import assert from "node:assert/strict";
import { test } from "node:test";
import { complete, needsConfirm, parseLine, replyLines, scanStep, ttlOf, ttlTyped, valueView, withNames } from "../src/screens/developer/redis/model";

test("a typed line splits as a shell would", () => {
  const cases: [string, string[] | "quote" | "empty"][] = [
    ["GET k", ["GET", "k"]],
    ["  SET   a   b  ", ["SET", "a", "b"]],
    ['SET "my key" "hello world"', ["SET", "my key", "hello world"]],
    ['SET k "a\\nb\\t\\"q\\"\\\\"', ["SET", "k", 'a\nb\t"q"\\']],
    ['SET k "\\x41\\x7a"', ["SET", "k", "Az"]],
    ["SET k 'it\\'s \\n raw'", ["SET", "k", "it's \\n raw"]],
    ['SET k ""', ["SET", "k", ""]],
    ['SET a"b c"d', ["SET", "ab cd"]],
    ["SET k שלום", ["SET", "k", "שלום"]],
    ['SET k "open', "quote"],
    ["SET k 'open", "quote"],
    ["   ", "empty"],
  ];
  for (const [line, want] of cases) {
    const got = parseLine(line);
    assert.deepEqual(got, typeof want === "string" ? { ok: false, error: want } : { ok: true, args: want }, line);
  }
});

test("replies are drawn by their type: nil is not an empty string, lists nest", () => {
  assert.deepEqual(replyLines(null), [{ depth: 0, label: "", kind: "nil", text: "(nil)" }]);
  assert.deepEqual(replyLines(""), [{ depth: 0, label: "", kind: "string", text: '""' }]);
  assert.deepEqual(replyLines(7), [{ depth: 0, label: "", kind: "integer", text: "(integer) 7" }]);
  assert.deepEqual(replyLines(1.5), [{ depth: 0, label: "", kind: "number", text: "(double) 1.5" }]);
  assert.deepEqual(replyLines([]), [{ depth: 0, label: "", kind: "empty", text: "(empty array)" }]);
  assert.deepEqual(replyLines(["a", null, ["b", 2]]), [
    { depth: 0, label: "1)", kind: "string", text: '"a"' },
    { depth: 0, label: "2)", kind: "nil", text: "(nil)" },
    { depth: 0, label: "3)", kind: "array", text: "" },
    { depth: 1, label: "1)", kind: "string", text: '"b"' },
    { depth: 1, label: "2)", kind: "integer", text: "(integer) 2" },
  ]);
  assert.deepEqual(replyLines({ f: "v" }), [{ depth: 0, label: '"f" =>', kind: "string", text: '"v"' }]);
});

test("FLUSHDB, FLUSHALL and KEYS ask first, in any case; others do not", () => {
  assert.deepEqual(
    [["flushdb"], ["FlushAll", "ASYNC"], ["keys", "*"], ["SCAN", "0"], ["GET", "FLUSHDB"], []].map((a) => needsConfirm(a)),
    ["flushdb", "flushall", "keys", null, null, null],
  );
});

test("completion finishes the command name, only the first word", () => {
  assert.equal(complete("hgeta"), "HGETALL ");
  assert.equal(complete("hge"), "HGET");
  assert.equal(complete("zz"), "zz");
  assert.equal(complete("GET k"), "GET k");
  assert.equal(complete("fl"), "FLUSH");
});

test("a SCAN step is its cursor and names; any other shape is refused", () => {
  const cases: [unknown, ReturnType<typeof scanStep>][] = [
    [["17", ["a", "b"]], { cursor: "17", keys: ["a", "b"] }],
    [["0", []], { cursor: "0", keys: [] }],
    // A cursor past 2^53 stays text: a number would round it and walk the wrong place.
    [["18446744073709551615", ["k"]], { cursor: "18446744073709551615", keys: ["k"] }],
    [[17, ["a"]], null],
    [["-1", ["a"]], null],
    [["0", ["a", 7]], null],
    [["0", "a"], null],
    [["0", ["a"], "extra"], null],
    [null, null],
    [{ cursor: "0", keys: [] }, null],
  ];
  for (const [reply, want] of cases) assert.deepEqual(scanStep(reply), want, JSON.stringify(reply));
});

test("names a later SCAN step gives again keep their first place", () => {
  assert.deepEqual(withNames(["a", "b"], ["b", "c", "a", "c", "d"]), ["a", "b", "c", "d"]);
  assert.deepEqual(withNames([], []), []);
});

test("a time to live reads in its two largest units", () => {
  const cases: [unknown, ReturnType<typeof ttlOf>][] = [
    [-1, { kind: "never" }],
    [-2, { kind: "gone" }],
    [0, { kind: "left", parts: [[0, "s"]] }],
    [59, { kind: "left", parts: [[59, "s"]] }],
    [60, { kind: "left", parts: [[1, "m"]] }],
    [3599, { kind: "left", parts: [[59, "m"], [59, "s"]] }],
    [3661, { kind: "left", parts: [[1, "h"], [1, "m"]] }],
    [86400 + 59, { kind: "left", parts: [[1, "d"]] }],
    [3 * 86400 + 5 * 3600 + 7, { kind: "left", parts: [[3, "d"], [5, "h"]] }],
    [-3, null],
    [1.5, null],
    ["60", null],
    [null, null],
  ];
  for (const [ttl, want] of cases) assert.deepEqual(ttlOf(ttl), want, String(ttl));
});

test("a value is drawn by its key's type", () => {
  assert.deepEqual(valueView("string", "merhaba"), { kind: "text", text: "merhaba" });
  assert.deepEqual(valueView("string", ""), { kind: "text", text: "" });
  // Gone between the listing and the read: no value, not an empty one.
  assert.deepEqual(valueView("string", null), { kind: "text", text: null });
  assert.deepEqual(valueView("list", ["x", "x", ""]), { kind: "rows", columns: ["index", "item"], rows: [["0", "x"], ["1", "x"], ["2", ""]] });
  assert.deepEqual(valueView("set", ["b", "a"]), { kind: "rows", columns: ["member"], rows: [["b"], ["a"]] });
  assert.deepEqual(valueView("hash", { f: "1", "<b>": "v" }), { kind: "rows", columns: ["field", "value"], rows: [["f", "1"], ["<b>", "v"]] });
  assert.deepEqual(valueView("zset", [{ member: "m", score: 1.5 }, { member: "n", score: null }, { member: "o", score: "bad" }]), {
    kind: "rows",
    columns: ["member", "score"],
    rows: [["m", "1.5"], ["n", "±∞ / NaN"], ["o", "bad"]],
  });
  assert.deepEqual(valueView("list", []), { kind: "rows", columns: ["index", "item"], rows: [] });
  for (const [type, value] of [["stream", null], ["ReJSON-RL", null], ["hash", ["not", "a", "map"]], ["list", "text"], ["none", null]] as const)
    assert.deepEqual(valueView(type, value), { kind: "unread" }, type);
});

test("a typed time to live is whole seconds from one up, with a unit or none, and empty is no expiry", () => {
  const cases: [string, number | null | "bad"][] = [
    ["", null],
    ["   ", null],
    ["90", 90],
    [" 90 ", 90],
    ["90s", 90],
    ["90 sn", 90],
    ["10m", 600],
    ["10 dk", 600],
    ["2h", 7200],
    ["2SA", 7200],
    ["1d", 86400],
    ["3g", 259200],
    ["1", 1],
    [String(Math.floor(Number.MAX_SAFE_INTEGER / 1000)), Math.floor(Number.MAX_SAFE_INTEGER / 1000)],
    [String(Math.floor(Number.MAX_SAFE_INTEGER / 1000) + 1), "bad"],
    ["9999999999999999d", "bad"],
    ["0", "bad"],
    ["0h", "bad"],
    ["-5", "bad"],
    ["+5", "bad"],
    ["1.5", "bad"],
    ["1e3", "bad"],
    ["5 years", "bad"],
    ["h", "bad"],
    ["١٢", "bad"],
    ["<b>5</b>", "bad"],
  ];
  for (const [typed, want] of cases) {
    assert.deepEqual(ttlTyped(typed), want === "bad" ? { ok: false } : { ok: true, seconds: want }, typed);
  }
});
