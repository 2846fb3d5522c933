// The SFTP browser: a remote folder's entries as sftp_list answers them, sorted and filtered for the
// list; remote paths; the transfer queue with each file's and the batch's progress; the one question a
// batch asks about names that are already taken. Pure values and reducers.
import type { Shown } from "../../../core/errors";

export interface Entry {
  readonly name: string;
  readonly isDir: boolean;
  readonly size: number;
  readonly mtime: number; // seconds since 1970, 0 when the server sent none
  readonly permissions: number; // with the file-type bits, 0 when the server sent none
}

export type Kind = "dir" | "link" | "file" | "other";

export function entriesOf(answer: unknown): Entry[] {
  if (!Array.isArray(answer)) return [];
  const out: Entry[] = [];
  for (const v of answer) {
    if (!v || typeof v !== "object") continue;
    const r = v as Record<string, unknown>;
    if (typeof r.name !== "string") continue;
    const num = (x: unknown) => (typeof x === "number" && Number.isFinite(x) ? x : 0);
    out.push({ name: r.name, isDir: r.is_dir === true, size: num(r.size), mtime: num(r.mtime), permissions: num(r.permissions) });
  }
  return out;
}

// The entry's own type (the listing does not follow links).
export function kindOf(e: Entry): Kind {
  const type = e.permissions & 0o170000;
  if (type === 0o040000 || e.isDir) return "dir";
  if (type === 0o120000) return "link";
  if (type === 0o100000 || type === 0) return "file";
  return "other";
}

const TYPE_LETTER: Record<number, string> = { 0o040000: "d", 0o120000: "l", 0o100000: "-", 0o020000: "c", 0o060000: "b", 0o010000: "p", 0o140000: "s" };

// "drwxr-xr-x", with the set-id and sticky bits where ls shows them; "" when the server sent none.
export function permissionsText(mode: number): string {
  if (!mode) return "";
  const letter = TYPE_LETTER[mode & 0o170000] ?? "?";
  const bit = (m: number, c: string) => (mode & m ? c : "-");
  const special = (exec: number, flag: number, on: string, onNoExec: string) => (mode & flag ? (mode & exec ? on : onNoExec) : mode & exec ? "x" : "-");
  return (
    letter +
    bit(0o400, "r") + bit(0o200, "w") + special(0o100, 0o4000, "s", "S") +
    bit(0o040, "r") + bit(0o020, "w") + special(0o010, 0o2000, "s", "S") +
    bit(0o004, "r") + bit(0o002, "w") + special(0o001, 0o1000, "t", "T")
  );
}

export type SortKey = "name" | "size" | "mtime" | "permissions";
export interface Sort {
  readonly key: SortKey;
  readonly ascending: boolean;
}

const collator = new Intl.Collator(undefined, { numeric: true, sensitivity: "base" });

// Folders (and links, which may lead to one) first, then by the chosen column; names break ties.
export function sorted(entries: readonly Entry[], sort: Sort, showHidden: boolean): Entry[] {
  const list = showHidden ? [...entries] : entries.filter((e) => !e.name.startsWith("."));
  const group = (e: Entry) => (kindOf(e) === "dir" ? 0 : kindOf(e) === "link" ? 1 : 2);
  const sign = sort.ascending ? 1 : -1;
  return list.sort((a, b) => {
    const g = group(a) - group(b);
    if (g !== 0) return g;
    let d = 0;
    if (sort.key === "size") d = a.size - b.size;
    else if (sort.key === "mtime") d = a.mtime - b.mtime;
    else if (sort.key === "permissions") d = (a.permissions & 0o7777) - (b.permissions & 0o7777);
    if (d === 0) d = collator.compare(a.name, b.name) || (a.name < b.name ? -1 : a.name > b.name ? 1 : 0);
    return d * sign;
  });
}

export function nextSort(now: Sort, key: SortKey): Sort {
  return now.key === key ? { key, ascending: !now.ascending } : { key, ascending: key === "name" };
}

// Remote paths are the server's: joined with "/", never normalised beyond that.
export function joinPath(dir: string, name: string): string {
  if (dir === "" || dir === ".") return name;
  return dir.endsWith("/") ? dir + name : `${dir}/${name}`;
}

export function parentOf(path: string): string {
  const trimmed = path.length > 1 ? path.replace(/\/+$/, "") : path;
  const at = trimmed.lastIndexOf("/");
  if (at < 0) return ".";
  if (at === 0) return "/";
  return trimmed.slice(0, at);
}

export interface Crumb {
  readonly name: string;
  readonly path: string;
}

// The path bar's steps: "/", "/home", "/home/ayse".
export function crumbsOf(path: string): Crumb[] {
  if (!path.startsWith("/")) return [{ name: path, path }];
  const out: Crumb[] = [{ name: "/", path: "/" }];
  let at = "";
  for (const part of path.split("/").filter(Boolean)) {
    at += `/${part}`;
    out.push({ name: part, path: at });
  }
  return out;
}

// A name for a copy that takes none of `taken`: "rapor (1).pdf", "rapor (2).pdf", ...
export function freeName(name: string, taken: ReadonlySet<string>): string {
  if (!taken.has(name)) return name;
  const dot = name.lastIndexOf(".");
  const stem = dot > 0 ? name.slice(0, dot) : name;
  const ext = dot > 0 ? name.slice(dot) : "";
  for (let i = 1; ; i++) {
    const candidate = `${stem} (${i})${ext}`;
    if (!taken.has(candidate)) return candidate;
  }
}

export function baseName(path: string): string {
  const trimmed = path.replace(/\/+$/, "");
  return trimmed.slice(trimmed.lastIndexOf("/") + 1);
}

// The transfer queue.
export type Direction = "up" | "down";
export type ItemState = "queued" | "running" | "done" | "failed" | "skipped" | "canceled";

export interface QueueItem {
  readonly id: string;
  readonly batch: number;
  readonly direction: Direction;
  readonly name: string;
  readonly local: string;
  readonly remote: string;
  readonly state: ItemState;
  readonly done: number;
  readonly total: number | null;
  readonly error: Shown | null;
}

export type Decision = "overwrite" | "skip" | "rename";

// A name already taken at the far end: asked once, for this item, or for every later one of its batch.
export interface Conflict {
  readonly itemId: string;
  readonly batch: number;
  readonly name: string;
  readonly direction: Direction;
  // Overwriting is offered only where the far end allows it: a download never replaces a local file.
  readonly canOverwrite: boolean;
}

export function isFinished(i: QueueItem): boolean {
  return i.state === "done" || i.state === "failed" || i.state === "skipped" || i.state === "canceled";
}

export function updateItem(queue: readonly QueueItem[], id: string, f: (i: QueueItem) => QueueItem): QueueItem[] {
  return queue.map((i) => (i.id === id ? f(i) : i));
}

export function nextQueued(queue: readonly QueueItem[]): QueueItem | null {
  return queue.find((i) => i.state === "queued") ?? null;
}

export interface Totals {
  readonly files: number;
  readonly finished: number;
  readonly done: number;
  readonly total: number | null; // null while a size is unknown
  readonly failed: number;
}

// The queue's figures over the items still of interest: a finished batch drops out of the total once
// every one of its items has ended.
export function totals(queue: readonly QueueItem[]): Totals {
  const open = new Set(queue.filter((i) => !isFinished(i)).map((i) => i.batch));
  const items = queue.filter((i) => open.has(i.batch));
  let done = 0;
  let total: number | null = 0;
  let failed = 0;
  for (const i of items) {
    if (i.state === "skipped" || i.state === "canceled") continue;
    if (i.state === "failed") failed++;
    done += i.state === "done" ? (i.total ?? i.done) : i.done;
    if (i.total === null) total = null;
    else if (total !== null) total += i.total;
  }
  return { files: items.length, finished: items.filter(isFinished).length, done, total, failed };
}

export function clearFinished(queue: readonly QueueItem[]): QueueItem[] {
  return queue.filter((i) => !isFinished(i));
}

// What a decision makes of a conflicting item: the remote (or local) name it goes to, or a skip.
export function decide(item: QueueItem, decision: Decision, taken: ReadonlySet<string>): QueueItem {
  if (decision === "skip") return { ...item, state: "skipped" };
  if (decision === "overwrite") return item;
  const name = freeName(item.name, taken);
  if (item.direction === "up") return { ...item, name, remote: joinPath(parentOf(item.remote), name) };
  const folder = item.local.slice(0, item.local.length - baseName(item.local).length);
  return { ...item, name, local: folder + name };
}
