import assert from "node:assert/strict";
import { test } from "node:test";
import { codeAskOf, fingerprintShown, recordsOf, sessionCheckOf } from "../src/screens/account/model";

test("the fingerprint is shown in groups of four; other text as it came", () => {
  const fp = "0123456789abcdef".repeat(4);
  assert.equal(fingerprintShown(fp), "0123 4567 89ab cdef ".repeat(4).trim());
  assert.equal(fingerprintShown("abcde"), "abcd e");
  for (const odd of ["", "not hex", "12 34"]) assert.equal(fingerprintShown(odd), odd);
});

test("the records found by fingerprint: whole entries with an integer id, each id once", () => {
  const answer = {
    devices: [
      { id: 7, name: "Masaüstü", slug: "masaustu-7" },
      { id: 7, name: "again" },
      { id: "8", name: "text id" },
      { id: 9.5 },
      null,
      { id: 10, name: "", slug: null },
    ],
  };
  assert.deepEqual(recordsOf(answer), [
    { id: 7, name: "Masaüstü", slug: "masaustu-7" },
    { id: 10, name: null, slug: null },
  ]);
  assert.deepEqual(recordsOf([{ id: 3, name: "list" }]), [{ id: 3, name: "list", slug: null }]);
  for (const none of [null, {}, { devices: "x" }, "devices", 5]) assert.deepEqual(recordsOf(none), []);
});

test("a refusal for the e-mail code asks for it; others do not", () => {
  const cases: [string | null, ReturnType<typeof codeAskOf>][] = [
    ["email_code_required", "required"],
    ["invalid_email_code", "invalid"],
    ["too_many_requests", null],
    ["unauthorized", null],
    [null, null],
  ];
  for (const [code, want] of cases) assert.equal(codeAskOf(code), want, String(code));
});

test("an answer to the session check ends the session only when it refuses the token", () => {
  const cases: [number, string, string][] = [
    [401, "ended", "the token is no longer taken"],
    [400, "ended", "the token could not be read"],
    [403, "failed", "a refusal of another kind"],
    [404, "failed", "no such endpoint"],
    [0, "unanswered", "no whole answer came"],
    [408, "unanswered", "the service gave up waiting"],
    [429, "unanswered", "asked too often"],
    [500, "unanswered", "the service in trouble"],
    [503, "unanswered", "the service away"],
    [200, "unanswered", "an answer that could not be read"],
  ];
  for (const [status, road, what] of cases) assert.equal(sessionCheckOf(status), road, `${status}: ${what}`);
});
