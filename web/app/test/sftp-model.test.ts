import assert from "node:assert/strict";
import { test } from "node:test";
import {
  crumbsOf,
  decide,
  entriesOf,
  freeName,
  joinPath,
  kindOf,
  nextSort,
  parentOf,
  permissionsText,
  sorted,
  totals,
  type Entry,
  type QueueItem,
} from "../src/screens/developer/sftp/model";

const entry = (name: string, permissions: number, size = 0, mtime = 0): Entry => ({ name, isDir: (permissions & 0o170000) === 0o040000, size, mtime, permissions });
const item = (q: Partial<QueueItem>): QueueItem => ({
  id: "q1",
  batch: 1,
  direction: "up",
  name: "a.txt",
  local: "/home/a/a.txt",
  remote: "/srv/a.txt",
  state: "queued",
  done: 0,
  total: 10,
  error: null,
  ...q,
});

test("entries of a listing: what is not an entry is dropped, odd numbers read as none", () => {
  assert.deepEqual(entriesOf(null), []);
  assert.deepEqual(
    entriesOf([
      { name: "a", is_dir: true, size: 4096, mtime: 1700000000, permissions: 0o040755 },
      { name: 7 },
      null,
      { name: "b", is_dir: "yes", size: "big", mtime: Number.NaN },
    ]),
    [
      { name: "a", isDir: true, size: 4096, mtime: 1700000000, permissions: 0o040755 },
      { name: "b", isDir: false, size: 0, mtime: 0, permissions: 0 },
    ],
  );
});

test("kinds and permissions as ls shows them", () => {
  const cases: [number, string, string][] = [
    [0o040755, "dir", "drwxr-xr-x"],
    [0o100644, "file", "-rw-r--r--"],
    [0o120777, "link", "lrwxrwxrwx"],
    [0o104755, "file", "-rwsr-xr-x"],
    [0o102644, "file", "-rw-r-Sr--"],
    [0o041777, "dir", "drwxrwxrwt"],
    [0o041776, "dir", "drwxrwxrwT"],
    [0o010600, "other", "prw-------"],
    [0o140755, "other", "srwxr-xr-x"],
    [0, "file", ""],
  ];
  for (const [mode, kind, text] of cases) {
    assert.equal(kindOf(entry("x", mode)), kind, mode.toString(8));
    assert.equal(permissionsText(mode), text, mode.toString(8));
  }
});

test("sorting: folders, then links, then files; numbers in names in order; hidden names only when asked", () => {
  const list = [entry("file10", 0o100644, 5), entry("file9", 0o100644, 50), entry("zdir", 0o040755), entry(".hidden", 0o100644), entry("link", 0o120777), entry("Adir", 0o040755)];
  assert.deepEqual(sorted(list, { key: "name", ascending: true }, false).map((e) => e.name), ["Adir", "zdir", "link", "file9", "file10"]);
  assert.deepEqual(sorted(list, { key: "name", ascending: true }, true).map((e) => e.name), ["Adir", "zdir", "link", ".hidden", "file9", "file10"]);
  assert.deepEqual(sorted(list, { key: "size", ascending: false }, false).map((e) => e.name), ["zdir", "Adir", "link", "file9", "file10"]);
  assert.deepEqual(nextSort({ key: "name", ascending: true }, "name"), { key: "name", ascending: false });
  assert.deepEqual(nextSort({ key: "name", ascending: true }, "size"), { key: "size", ascending: false });
});

test("remote paths: joined and walked up as the server writes them", () => {
  const joins: [string, string, string][] = [
    ["/home/a", "x", "/home/a/x"],
    ["/", "x", "/x"],
    [".", "x", "x"],
    ["", "x", "x"],
  ];
  for (const [dir, name, path] of joins) assert.equal(joinPath(dir, name), path);
  const parents: [string, string][] = [
    ["/home/a", "/home"],
    ["/home/a/", "/home"],
    ["/home", "/"],
    ["/", "/"],
    ["rel", "."],
  ];
  for (const [path, parent] of parents) assert.equal(parentOf(path), parent, path);
  assert.deepEqual(crumbsOf("/home/a"), [
    { name: "/", path: "/" },
    { name: "home", path: "/home" },
    { name: "a", path: "/home/a" },
  ]);
  assert.deepEqual(crumbsOf("/"), [{ name: "/", path: "/" }]);
});

test("a renamed copy takes the first free number, before the extension", () => {
  const cases: [string, string[], string][] = [
    ["rapor.pdf", [], "rapor.pdf"],
    ["rapor.pdf", ["rapor.pdf"], "rapor (1).pdf"],
    ["rapor.pdf", ["rapor.pdf", "rapor (1).pdf"], "rapor (2).pdf"],
    [".bashrc", [".bashrc"], ".bashrc (1)"],
    ["Makefile", ["Makefile"], "Makefile (1)"],
  ];
  for (const [name, taken, free] of cases) assert.equal(freeName(name, new Set(taken)), free);
  const up = decide(item({}), "rename", new Set(["a.txt"]));
  assert.deepEqual([up.name, up.remote, up.local], ["a (1).txt", "/srv/a (1).txt", "/home/a/a.txt"]);
  const down = decide(item({ direction: "down", local: "/home/a/dl/a.txt" }), "rename", new Set(["a.txt"]));
  assert.deepEqual([down.name, down.remote, down.local], ["a (1).txt", "/srv/a.txt", "/home/a/dl/a (1).txt"]);
  assert.equal(decide(item({}), "skip", new Set()).state, "skipped");
});

test("the queue's totals keep a batch until its last item ends; an unknown size leaves the total open", () => {
  const queue = [
    item({ id: "1", batch: 1, state: "done", done: 10, total: 10 }),
    item({ id: "2", batch: 1, state: "running", done: 4, total: 10 }),
    item({ id: "3", batch: 1, state: "skipped", total: 10 }),
    item({ id: "4", batch: 2, state: "done", total: 99 }), // a finished batch drops out
  ];
  assert.deepEqual(totals(queue), { files: 3, finished: 2, done: 14, total: 20, failed: 0 });
  const open = [...queue, item({ id: "5", batch: 1, state: "failed", done: 2, total: null })];
  assert.deepEqual(totals(open), { files: 4, finished: 3, done: 16, total: null, failed: 1 });
});
