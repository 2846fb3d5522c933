import assert from "node:assert/strict";
import { test } from "node:test";
import { complete, needsConfirm, parseLine, replyLines } from "../src/screens/developer/redis/model";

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
