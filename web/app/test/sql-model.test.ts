import assert from "node:assert/strict";
import { test } from "node:test";
import { cellOf, columnDefsOf, columnsOfHead, copyRange, formatElapsed, keyOfRow, pageOf, remember, statementOf, tablesOf, uniqueColumns, valuesTyped } from "../src/screens/developer/sql/model";

test("cells read by their kind: NULL apart from empty, big integers as numbers, long text cut", () => {
  const cases: [unknown, string, string, boolean][] = [
    [null, "null", "NULL", false],
    [undefined, "null", "NULL", false],
    ["", "empty", "", false],
    ["NULL", "text", "NULL", false],
    [42, "number", "42", false],
    [-1.5, "number", "-1.5", false],
    ["9007199254740993", "number", "9007199254740993", false],
    ["0123", "text", "0123", false],
    [true, "bool", "true", false],
    [{ a: [1, "x"] }, "json", '{"a":[1,"x"]}', false],
    ["a\nb\tc", "text", "a↵b→c", false],
  ];
  for (const [value, kind, text, cut] of cases) {
    const c = cellOf(value);
    assert.deepEqual([c.kind, c.text, c.cut], [kind, text, cut], JSON.stringify(value));
  }
  const long = "é".repeat(250);
  const c = cellOf(long, 200);
  assert.equal(c.cut, true);
  assert.equal(c.text, "é".repeat(200) + "…");
  assert.equal(c.full, long);
  assert.equal(cellOf("x".repeat(200), 200).cut, false);
});

test("the head of a streamed answer gives its columns; anything else gives none", () => {
  assert.deepEqual(columnsOfHead('{"columns":["a","b \\"c\\""],"rows":['), ["a", 'b "c"']);
  assert.deepEqual(columnsOfHead('{"columns":[],"rows":['), []);
  for (const bad of ["", '{"columns":["a"]', '{"columns":[1],"rows":[', '{"rows":['])
    assert.equal(columnsOfHead(bad), null, bad);
});

test("a copied range has its header, quotes what would break a field, and NULL as an empty field", () => {
  const cols = ["id", "name", "note"];
  const rows = [
    { id: 1, name: "a\tb", note: null },
    { id: 2, name: 'say "hi"', note: "x,y" },
    { id: 3, name: "line\nbreak", note: "" },
  ];
  assert.equal(copyRange(cols, rows, 0, 1, 0, 2, "tsv"), 'id\tname\tnote\n1\t"a\tb"\t\n2\t"say ""hi"""\tx,y\n');
  assert.equal(copyRange(cols, rows, 1, 1, 1, 2, "csv"), 'name,note\n"say ""hi""","x,y"\n');
  // Either corner may come first; rows past the end are not there.
  assert.equal(copyRange(cols, rows, 5, 2, 2, 0, "csv"), 'id,name,note\n3,"line\nbreak",\n');
});

test("the statement is the selection when there is one, else the whole text", () => {
  const text = "SELECT 1;\nSELECT 2;";
  assert.equal(statementOf(text, 0, 0), text);
  assert.equal(statementOf(text, 10, 19), "SELECT 2;");
  assert.equal(statementOf(text, 19, 10), "SELECT 2;");
  assert.equal(statementOf("   \n ", 0, 0), "");
});

test("history keeps the newest last, no repeats in a row, and a bounded length", () => {
  assert.deepEqual(remember(["a"], "a"), ["a"]);
  assert.deepEqual(remember(["a", "b"], "a"), ["a", "b", "a"]);
  assert.deepEqual(remember(["a", "b", "c"], "d", 3), ["b", "c", "d"]);
  assert.deepEqual(remember([], ""), []);
});

test("a column named twice takes one place; elapsed time reads in the page's language", () => {
  assert.deepEqual(uniqueColumns(["a", "b", "a"]), ["a", "b"]);
  assert.deepEqual(
    [formatElapsed(0, "en"), formatElapsed(999.4, "tr"), formatElapsed(1234, "tr"), formatElapsed(61_000, "en")],
    ["0 ms", "999 ms", "1,23 s", "61.00 s"],
  );
});

test("the tables answered are kept once each, in order, and a malformed entry is left out", () => {
  const answer = [
    { schema: "public", name: "a" },
    { schema: "public", name: "a" },
    { schema: "ş", name: "<b>t</b>" },
    { schema: "public", name: 5 },
    null,
    "x",
    { schema: "", name: "solo" },
    { schema: "public\u0000a", name: "" },
  ];
  assert.deepEqual(tablesOf(answer), [
    { schema: "public", name: "a" },
    { schema: "ş", name: "<b>t</b>" },
    { schema: "", name: "solo" },
    { schema: "public\u0000a", name: "" },
  ]);
  assert.deepEqual(tablesOf({ schema: "public", name: "a" }), []);
  assert.deepEqual(tablesOf(null), []);
});

test("a page of rows says where it stands and whether a page comes before or after", () => {
  const cases: [number, number, number | null, { from: number; to: number; before: boolean; after: boolean; prev: number; next: number }][] = [
    [0, 200, 450, { from: 1, to: 200, before: false, after: true, prev: 0, next: 200 }],
    [200, 200, 450, { from: 201, to: 400, before: true, after: true, prev: 0, next: 400 }],
    [400, 50, 450, { from: 401, to: 450, before: true, after: false, prev: 200, next: 600 }],
    [0, 200, 200, { from: 1, to: 200, before: false, after: false, prev: 0, next: 200 }],
    [0, 0, 0, { from: 0, to: 0, before: false, after: false, prev: 0, next: 200 }],
    [0, 200, null, { from: 1, to: 200, before: false, after: true, prev: 0, next: 200 }],
    [200, 199, null, { from: 201, to: 399, before: true, after: false, prev: 0, next: 400 }],
    [100, 200, 1000, { from: 101, to: 300, before: true, after: true, prev: 0, next: 300 }],
  ];
  for (const [offset, shownRows, total, want] of cases) {
    const p = pageOf(offset, shownRows, total, 200);
    assert.deepEqual(
      { from: p.from, to: p.to, before: p.before, after: p.after, prev: p.prevOffset, next: p.nextOffset },
      want,
      `${offset} ${shownRows} ${total}`,
    );
    assert.equal(p.total, total);
  }
});

test("a row is named by its whole primary key, or not at all", () => {
  const cols = [
    { name: "a", is_pk: true },
    { name: "b", is_pk: true },
    { name: "c", is_pk: false },
  ];
  assert.deepEqual(keyOfRow(cols, { a: 1, b: "x", c: null }), { a: 1, b: "x" });
  assert.deepEqual(keyOfRow(cols, { a: 0, b: "", c: 5 }), { a: 0, b: "" });
  assert.equal(keyOfRow(cols, { a: 1, c: 2 }), null);
  assert.equal(keyOfRow(cols, { a: 1, b: null }), null);
  assert.equal(keyOfRow(cols, undefined), null);
  assert.equal(keyOfRow([{ name: "c", is_pk: false }], { c: 1 }), null);
  assert.equal(keyOfRow([], { c: 1 }), null);
});

test("a new row keeps the columns typed into, in the table's order, and leaves the empty ones out", () => {
  assert.deepEqual(valuesTyped({ b: "2", a: "", c: " " , z: "not a column" }, ["a", "b", "c"]), { b: "2", c: " " });
  assert.deepEqual(Object.keys(valuesTyped({ c: "3", a: "1" }, ["a", "b", "c"])), ["a", "c"]);
  assert.deepEqual(valuesTyped({}, ["a"]), {});
});

test("columns named as an object's own members reach the row commands as named", () => {
  for (const name of ["__proto__", "constructor", "toString", "hasOwnProperty"]) {
    const cols = [{ name: "id", is_pk: true }, { name, is_pk: true }];
    // The row as the page parses it from the back end's answer.
    const row = JSON.parse(`{"id": 5, ${JSON.stringify(name)}: 7}`) as Record<string, unknown>;
    assert.equal(JSON.stringify(keyOfRow(cols, row)), `{"id":5,${JSON.stringify(name)}:7}`, name);
    assert.equal(keyOfRow(cols, { id: 5 }), null, name);
    // Typed into the new row's form ({...old, [column]: text}), and not typed into.
    assert.equal(JSON.stringify(valuesTyped({ ...{}, [name]: "x" }, ["id", name])), `{${JSON.stringify(name)}:"x"}`, name);
    assert.equal(JSON.stringify(valuesTyped({ id: "1" }, ["id", name])), `{"id":"1"}`, name);
  }
});

test("a new table's columns: empty rows dropped, half-filled or repeated ones refused, a key never nullable", () => {
  const row = (name: string, dataType: string, o: Partial<{ nullable: boolean; isPk: boolean; default: string }> = {}) => ({ name, dataType, nullable: true, isPk: false, default: "", ...o });
  assert.deepEqual(columnDefsOf([row(" id ", " integer ", { isPk: true }), row("", ""), row("ad", "text", { nullable: false, default: " 'x' " })]), {
    ok: true,
    columns: [
      { name: "id", dataType: "integer", nullable: false, isPk: true, default: null },
      { name: "ad", dataType: "text", nullable: false, isPk: false, default: "'x'" },
    ],
  });
  assert.deepEqual(columnDefsOf([row("<b>n</b>", "int")]), { ok: true, columns: [{ name: "<b>n</b>", dataType: "int", nullable: true, isPk: false, default: null }] });
  assert.deepEqual(columnDefsOf([]), { ok: false, error: "none" });
  assert.deepEqual(columnDefsOf([row(" ", " ")]), { ok: false, error: "none" });
  assert.deepEqual(columnDefsOf([row("id", "")]), { ok: false, error: "half" });
  assert.deepEqual(columnDefsOf([row("", "int")]), { ok: false, error: "half" });
  assert.deepEqual(columnDefsOf([row("a", "int"), row(" a", "text")]), { ok: false, error: "twice" });
});
