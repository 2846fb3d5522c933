import assert from "node:assert/strict";
import { test } from "node:test";
import { clonesOf, fractionOf, nameFromUrl, progressOf, statusOf } from "../src/screens/developer/git/model";

test("progress events count only for their own operation", () => {
  const p = { opId: "a", phase: "receiving", current: 5, total: 10, bytes: 2048 };
  assert.deepEqual(progressOf(p, "a"), { phase: "receiving", current: 5, total: 10, bytes: 2048 });
  assert.equal(progressOf(p, "b"), null);
  assert.equal(progressOf(null, "a"), null);
  assert.deepEqual(progressOf({ opId: "a", phase: "checkout", current: -1, total: "x" }, "a"), { phase: "checkout", current: 0, total: 0, bytes: 0 });
  assert.deepEqual([fractionOf({ phase: "x", current: 5, total: 10, bytes: 0 }), fractionOf({ phase: "x", current: 3, total: 0, bytes: 0 }), fractionOf({ phase: "x", current: 12, total: 10, bytes: 0 })], [0.5, null, 1]);
});

test("answers are read into their types, anything odd left out", () => {
  assert.deepEqual(clonesOf([{ repoId: 1, path: "/a", url: "u", addedAt: 1 }, { repoId: "1", path: "/b", url: "u" }, null]), [{ repoId: 1, path: "/a", url: "u", addedAt: 1 }]);
  assert.deepEqual(clonesOf({}), []);
  const s = statusOf({ branch: "main", upstream: "origin/main", ahead: 2, behind: 0, files: [{ path: "a", kind: "new", staged: false, unstaged: true }] });
  assert.deepEqual([s.branch, s.upstream, s.ahead, s.behind, s.files.length, s.detached], ["main", "origin/main", 2, 0, 1, false]);
  assert.deepEqual(statusOf(null).files, []);
});

test("a folder name comes from the address", () => {
  const cases: [string, string][] = [
    ["https://x/git/proje.git", "proje"],
    ["https://x/git/proje.GIT/", "proje"],
    ["  https://x/git/a/b  ", "b"],
    ["", ""],
  ];
  for (const [url, name] of cases) assert.equal(nameFromUrl(url), name, url);
});
