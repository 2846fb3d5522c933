import assert from "node:assert/strict";
import { test } from "node:test";
import { clonesOf, diffLines, fileDiffOf, fractionOf, nameFromUrl, progressOf, statusOf } from "../src/screens/developer/git/model";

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

test("a patch's lines are told apart by where they stand, not only by their first sign", () => {
  const patch = [
    "diff --git a/x.sql b/x.sql",
    "index 1111111..2222222 100644",
    "--- a/x.sql",
    "+++ b/x.sql",
    "@@ -1,3 +1,3 @@",
    " SELECT 1;",
    "--- a comment removed",
    "+++ a line added that looks like a header",
    "-old",
    "+new",
    "\\ No newline at end of file",
    "diff --git a/new.txt b/new.txt",
    "new file mode 100644",
    "--- /dev/null",
    "+++ b/new.txt",
    "@@ -0,0 +1 @@",
    "+hello",
    "",
  ].join("\n");
  assert.deepEqual(
    diffLines(patch).map((l) => l.kind),
    ["meta", "meta", "meta", "meta", "hunk", "context", "del", "add", "del", "add", "note", "meta", "meta", "meta", "meta", "hunk", "add"],
  );
  // An empty context line (a blank line of the file) stays a line; only the patch's final newline goes.
  assert.deepEqual(diffLines("@@ -1,2 +1,2 @@\n \n-a\n"), [
    { kind: "hunk", text: "@@ -1,2 +1,2 @@" },
    { kind: "context", text: " " },
    { kind: "del", text: "-a" },
  ]);
  assert.deepEqual(diffLines(""), []);
  assert.deepEqual(diffLines("Binary files /dev/null and b/x.png differ\n"), [{ kind: "meta", text: "Binary files /dev/null and b/x.png differ" }]);
});

test("a diff answer of another shape is refused", () => {
  assert.deepEqual(fileDiffOf({ file: "a", staged: "", unstaged: "+x", binary: false, truncated: true }), {
    file: "a",
    staged: "",
    unstaged: "+x",
    binary: false,
    truncated: true,
  });
  for (const bad of [null, "text", { file: "a", staged: null, unstaged: "" }, { staged: "", unstaged: "" }]) assert.equal(fileDiffOf(bad), null, JSON.stringify(bad));
});
