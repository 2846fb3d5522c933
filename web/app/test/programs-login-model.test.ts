import assert from "node:assert/strict";
import { test } from "node:test";
import {
  approvalOf,
  initialLogin,
  requestOf,
  secondsLeft,
  withAnswered,
  withAuto,
  withDone,
  withoutEntry,
  withPending,
  withRequest,
} from "../src/screens/programs/login/model";

const payload = (id: string, scopes: unknown[] = [{ id: "openid" }, { id: "profile", tr: "Profil", en: "Profile" }]) => ({
  id, programId: "acme.web", programName: "Acme Web", expiresAt: 120_000,
  request: { userCode: "BCDF-2345", scopes, kind: "device" },
});

test("a request's payload is read for who asks, its code and its scopes; anything else is not a request", () => {
  assert.deepEqual(requestOf(payload("r1", [{ id: "openid" }, { id: "openid" }, { id: 5 }, { id: "storage.folder", tr: "Klasör" }])), {
    id: "r1", programId: "acme.web", programName: "Acme Web", userCode: "BCDF-2345", expiresAt: 120_000,
    scopes: [{ id: "openid", tr: null, en: null }, { id: "storage.folder", tr: "Klasör", en: null }],
  });
  // No name: the id stands in; no record: no code and no scopes.
  assert.deepEqual(requestOf({ id: "r2", programId: "p", programName: "", expiresAt: "soon" }), {
    id: "r2", programId: "p", programName: "p", userCode: null, scopes: [], expiresAt: 0,
  });
  for (const bad of [null, "r1", [], { id: "r1" }, { programId: "p" }, { id: 1, programId: "p" }]) assert.equal(requestOf(bad), null);
});

test("requests keep their order and place; an end elsewhere marks only an unanswered one", () => {
  const r1 = requestOf(payload("r1"))!;
  const r2 = requestOf(payload("r2"))!;
  let v = withRequest(initialLogin, r1);
  v = withPending(v, [payload("r2"), payload("r1"), { junk: true }]);
  assert.deepEqual(v.entries.map((e) => e.request.id), ["r1", "r2"]);
  assert.equal(withRequest(v, r2), v);
  assert.equal(withPending(v, { not: "a list" }), v);

  v = withAnswered(v, "r1", "approved");
  v = withDone(v, "r1"); // answered here: keeps how it ended
  v = withDone(v, "r2"); // ended elsewhere
  assert.deepEqual(v.entries.map((e) => [e.request.id, e.end]), [["r1", "approved"], ["r2", "ended"]]);
  assert.equal(withDone(v, "r2"), v);
  assert.equal(withDone(v, "unknown"), v);
  assert.equal(withDone(v, 7), v);
  assert.deepEqual(withoutEntry(v, "r1").entries.map((e) => e.request.id), ["r2"]);
});

test("an approval sends the ticked scopes in the request's order, the always-given one always, the folder only with its scope", () => {
  const r = requestOf(payload("r", [{ id: "openid" }, { id: "profile" }, { id: "storage.folder" }, { id: "mail" }]))!;
  const cases: [string[], string, ReturnType<typeof approvalOf>][] = [
    [["mail", "profile"], "", { approve: true, scopes: ["openid", "profile", "mail"] }],
    [[], "12", { approve: true, scopes: ["openid"] }],
    [["storage.folder"], " 42 ", { approve: true, scopes: ["openid", "storage.folder"], folderId: 42 }],
    [["storage.folder"], "", "folderMissing"],
    [["storage.folder"], "4.2", "folderMissing"],
    [["storage.folder"], "-1", "folderMissing"],
    [["storage.folder"], "1234567890123456", "folderMissing"],
    [["not-asked"], "", { approve: true, scopes: ["openid"] }],
  ];
  for (const [ticked, folder, want] of cases) assert.deepEqual(approvalOf(r, new Set(ticked), folder), want, `${ticked} ${folder}`);
  // A request that did not ask for openid does not get it.
  const bare = requestOf(payload("b", [{ id: "profile" }]))!;
  assert.deepEqual(approvalOf(bare, new Set(), ""), { approve: true, scopes: [] });
});

test("time left rounds up to whole seconds and stops at zero; automatic sign-ins are kept newest first, once each", () => {
  const r = requestOf(payload("r"))!;
  assert.deepEqual([0, 119_001, 119_000, 120_000, 200_000].map((now) => secondsLeft(r, now)), [120, 1, 1, 0, 0]);
  let v = withAuto(initialLogin, { programId: "a", programName: "A" });
  v = withAuto(v, { programId: "b" });
  v = withAuto(v, { programId: "a", programName: "A" });
  assert.deepEqual(v.auto, ["A", "b"]);
  assert.equal(withAuto(v, { programName: 3 }), v);
});
