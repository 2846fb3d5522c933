// The SFTP browser's store. Two connections to the server: one to browse (lists, renames, removals,
// new folders answer at once) and one that carries the transfer queue, so a long transfer never holds
// the list up; both are opened with what the person signed in with, kept in memory until they sign out.
// A transfer's progress is read from the back end while it runs; cancelling the running one closes the
// transfer connection, which the next one opens again.
import { call } from "../../../core/bridge";
import { shownError, type Shown } from "../../../core/errors";
import { Store } from "../../../core/store";
import { newSessionId, type Login } from "../ssh/model";
import { rememberLogin, type Secrets } from "../ssh/ssh";
import {
  baseName,
  decide,
  entriesOf,
  joinPath,
  nextQueued,
  updateItem,
  type Conflict,
  type Decision,
  type Entry,
  type QueueItem,
  type Sort,
} from "./model";

export interface SftpView {
  readonly phase: "signedOut" | "open";
  readonly login: Login | null;
  readonly path: string;
  readonly entries: readonly Entry[] | null;
  readonly loading: boolean;
  readonly listError: Shown | null;
  readonly sort: Sort;
  readonly showHidden: boolean;
  readonly selected: ReadonlySet<string>;
  readonly queue: readonly QueueItem[];
  readonly question: Conflict | null;
}

export const initialSftp: SftpView = {
  phase: "signedOut",
  login: null,
  path: "",
  entries: null,
  loading: false,
  listError: null,
  sort: { key: "name", ascending: true },
  showHidden: false,
  selected: new Set(),
  queue: [],
  question: null,
};

export const sftpStore = new Store<SftpView>(initialSftp);

let secret: Secrets | null = null;
let browseId: string | null = null;
let transferId: string | null = null;
let transferOpening: Promise<string> | null = null;
let listSerial = 0;
let batchSerial = 0;
let itemSerial = 0;
// Per batch: the decision the person gave for every later conflict of it, and the names taken by then.
const batchDecisions = new Map<number, Decision>();
const batchTaken = new Map<number, Set<string>>();
let conflictAnswer: ((d: { decision: Decision; all: boolean } | null) => void) | null = null;

function connectArgs(id: string, login: Login, s: Secrets) {
  return { sessionId: id, host: login.host, port: login.port, username: login.username, password: s.password, privateKey: s.privateKey };
}

// The connect of the form: the browsing connection, then the home folder listed. A connect the person
// stopped waiting for is given up (sftp_close of its id).
let connectingId: string | null = null;
export async function signIn(login: Login, s: Secrets): Promise<void> {
  const id = newSessionId("sftp-browse");
  connectingId = id;
  try {
    await call("sftp_connect", connectArgs(id, login, s));
  } finally {
    if (connectingId === id) connectingId = null;
  }
  secret = s;
  browseId = id;
  rememberLogin(login);
  const home = (await call("sftp_realpath", { sessionId: id, path: "." })) as string;
  sftpStore.set((v) => ({ ...initialSftp, phase: "open", login, path: home, sort: v.sort, showHidden: v.showHidden }));
  await list(home);
}

export function giveUpSignIn(): void {
  if (connectingId) void call("sftp_close", { sessionId: connectingId }).catch(() => {});
  connectingId = null;
}

export async function signOut(): Promise<void> {
  const ids = [browseId, transferId].filter((x): x is string => x !== null);
  browseId = null;
  transferId = null;
  transferOpening = null;
  secret = null;
  sftpStore.set((v) => ({ ...initialSftp, sort: v.sort, showHidden: v.showHidden, queue: v.queue.map((i) => (i.state === "queued" || i.state === "running" ? { ...i, state: "canceled" } : i)) }));
  await Promise.all(ids.map((id) => call("sftp_close", { sessionId: id }).catch(() => {})));
}

// Lists `path`; an answer for an older request is dropped.
export async function list(path: string, signal?: AbortSignal): Promise<void> {
  if (!browseId) return;
  const serial = ++listSerial;
  sftpStore.set((v) => ({ ...v, loading: true, listError: null }));
  try {
    const answer = await call("sftp_list", { sessionId: browseId, path }, { signal });
    if (serial !== listSerial) return;
    sftpStore.set((v) => ({ ...v, path, entries: entriesOf(answer), loading: false, selected: new Set() }));
  } catch (e) {
    if (serial !== listSerial) return;
    sftpStore.set((v) => ({ ...v, loading: false, listError: shownError(e) }));
    throw e;
  }
}

export function refresh(): Promise<void> {
  return list(sftpStore.get().path);
}

function browse(): string {
  if (!browseId) throw new Error("SFTP oturumu bulunamadı");
  return browseId;
}

export async function makeFolder(name: string, signal?: AbortSignal): Promise<void> {
  await call("sftp_mkdir", { sessionId: browse(), path: joinPath(sftpStore.get().path, name) }, { signal });
  await refresh();
}

export async function rename(from: string, to: string, signal?: AbortSignal): Promise<void> {
  const dir = sftpStore.get().path;
  await call("sftp_rename", { sessionId: browse(), from: joinPath(dir, from), to: joinPath(dir, to) }, { signal });
  await refresh();
}

export async function remove(entry: Entry, signal?: AbortSignal): Promise<void> {
  await call("sftp_remove", { sessionId: browse(), path: joinPath(sftpStore.get().path, entry.name), isDir: entry.isDir }, { signal });
  await refresh();
}

// The transfer connection, opened when the queue first needs it and again after a cancel closed it.
function transferSession(): Promise<string> {
  if (transferId) return Promise.resolve(transferId);
  if (transferOpening) return transferOpening;
  const login = sftpStore.get().login;
  if (!login || !secret) return Promise.reject(new Error("SFTP oturumu bulunamadı"));
  const id = newSessionId("sftp-transfer");
  const opening = call("sftp_connect", connectArgs(id, login, secret)).then(() => {
    if (transferOpening === opening) {
      transferId = id;
      transferOpening = null;
    }
    return id;
  });
  transferOpening = opening;
  opening.catch(() => {
    if (transferOpening === opening) transferOpening = null;
  });
  return opening;
}

function enqueue(items: Omit<QueueItem, "id" | "batch" | "state" | "done" | "error">[]): void {
  if (items.length === 0) return;
  const batch = ++batchSerial;
  const queued: QueueItem[] = items.map((i) => ({ ...i, id: `q${++itemSerial}`, batch, state: "queued", done: 0, error: null }));
  sftpStore.set((v) => ({ ...v, queue: [...v.queue, ...queued] }));
  void pump();
}

// Uploads into the folder shown: names already there are the batch's conflicts.
export function upload(localPaths: readonly string[]): void {
  const { path } = sftpStore.get();
  enqueue(localPaths.map((local) => ({ direction: "up" as const, name: baseName(local), local, remote: joinPath(path, baseName(local)), total: null })));
}

// Downloads into a local folder the person picked.
export function download(entries: readonly Entry[], folder: string): void {
  const { path } = sftpStore.get();
  const dest = folder.replace(/\/+$/, "");
  enqueue(entries.map((e) => ({ direction: "down" as const, name: e.name, local: `${dest}/${e.name}`, remote: joinPath(path, e.name), total: e.size })));
}

function ask(q: Conflict): Promise<{ decision: Decision; all: boolean } | null> {
  sftpStore.set((v) => ({ ...v, question: q }));
  return new Promise((resolve) => {
    conflictAnswer = resolve;
  });
}

export function answerConflict(decision: Decision | null, all: boolean): void {
  sftpStore.set((v) => ({ ...v, question: null }));
  const answer = conflictAnswer;
  conflictAnswer = null;
  answer?.(decision ? { decision, all } : null);
}

// Settles a conflict of `item`: the batch's decision when it has one, else the person's.
async function settle(item: QueueItem, canOverwrite: boolean): Promise<QueueItem | null> {
  let decision = batchDecisions.get(item.batch) ?? null;
  if (!decision || (decision === "overwrite" && !canOverwrite)) {
    const answer = await ask({ itemId: item.id, batch: item.batch, name: item.name, direction: item.direction, canOverwrite });
    if (!answer) return null;
    decision = answer.decision;
    if (answer.all) batchDecisions.set(item.batch, decision);
  }
  const taken = batchTaken.get(item.batch) ?? new Set<string>();
  batchTaken.set(item.batch, taken);
  taken.add(item.name);
  const next = decide(item, decision, taken);
  taken.add(next.name);
  return next;
}

let pumping = false;
let runningId: string | null = null;
let cancelled = false;

// Runs the queue, one file at a time.
async function pump(): Promise<void> {
  if (pumping) return;
  pumping = true;
  try {
    for (let item = nextQueued(sftpStore.get().queue); item; item = nextQueued(sftpStore.get().queue)) {
      await runItem(item);
    }
  } finally {
    pumping = false;
  }
  // The folder shown may have new files.
  void refresh().catch(() => {});
}

function setItem(id: string, f: (i: QueueItem) => QueueItem): void {
  sftpStore.set((v) => ({ ...v, queue: updateItem(v.queue, id, f) }));
}

async function runItem(first: QueueItem): Promise<void> {
  let item: QueueItem = first;
  // An upload's conflict is known before it starts: the name is in the target folder's listing.
  if (item.direction === "up" && (await namesIn(item.batch, parentPathOf(item.remote))).has(item.name)) {
    const settled = await settle(item, true);
    if (!settled) return setItem(item.id, (i) => ({ ...i, state: "skipped" }));
    item = settled;
    setItem(item.id, () => item);
    if (item.state === "skipped") return;
  }
  for (;;) {
    runningId = item.id;
    cancelled = false;
    setItem(item.id, (i) => ({ ...i, state: "running", done: 0, error: null }));
    let session: string;
    try {
      session = await transferSession();
    } catch (e) {
      runningId = null;
      return setItem(item.id, (i) => ({ ...i, state: "failed", error: shownError(e) }));
    }
    const poll = setInterval(() => void readProgress(session, item.id), 250);
    try {
      if (item.direction === "up") await call("sftp_upload", { sessionId: session, localPath: item.local, remotePath: item.remote });
      else await call("sftp_download", { sessionId: session, remotePath: item.remote, localPath: item.local });
      clearInterval(poll);
      runningId = null;
      // An upload that ended before its size was read: the size the server now holds.
      const size = item.direction === "up" && sftpStore.get().queue.find((i) => i.id === item.id)?.total == null ? await remoteSize(item.remote) : null;
      return setItem(item.id, (i) => ({ ...i, state: "done", total: i.total ?? size, done: i.total ?? size ?? i.done }));
    } catch (e) {
      clearInterval(poll);
      runningId = null;
      const shown = shownError(e);
      if (cancelled) return setItem(item.id, (i) => ({ ...i, state: "canceled" }));
      // A download never replaces a local file: its name is taken there.
      if (item.direction === "down" && shown.message === "exists") {
        const settled = await settle(item, false);
        if (!settled) return setItem(item.id, (i) => ({ ...i, state: "skipped" }));
        item = settled;
        setItem(item.id, () => item);
        if (item.state === "skipped") return;
        continue;
      }
      return setItem(item.id, (i) => ({ ...i, state: "failed", error: shown }));
    }
  }
}

// The names in an upload batch's target folder, listed once for the batch (through the browsing
// connection); they join the names the batch has taken.
async function namesIn(batch: number, folder: string): Promise<Set<string>> {
  let taken = batchTaken.get(batch);
  if (!taken) {
    taken = new Set<string>();
    batchTaken.set(batch, taken);
    try {
      for (const e of entriesOf(await call("sftp_list", { sessionId: browse(), path: folder }))) taken.add(e.name);
    } catch {
      // Unlisted: the upload itself says whether the folder takes the file.
    }
  }
  return taken;
}

async function remoteSize(remote: string): Promise<number | null> {
  try {
    const name = baseName(remote);
    const entry = entriesOf(await call("sftp_list", { sessionId: browse(), path: parentPathOf(remote) })).find((e) => e.name === name);
    return entry ? entry.size : null;
  } catch {
    return null;
  }
}

function parentPathOf(remote: string): string {
  return remote.slice(0, Math.max(0, remote.length - baseName(remote).length - 1)) || "/";
}

async function readProgress(session: string, id: string): Promise<void> {
  try {
    const p = (await call("sftp_transfer_progress", { sessionId: session })) as { done?: unknown; total?: unknown } | null;
    if (!p || typeof p.done !== "number" || runningId !== id) return;
    const done = p.done;
    const total = typeof p.total === "number" ? p.total : null;
    setItem(id, (i) => (i.state === "running" ? { ...i, done, total: total ?? i.total } : i));
  } catch {
    // The session was closed under the transfer (a cancel): its answer says the rest.
  }
}

export async function cancelItem(id: string): Promise<void> {
  const item = sftpStore.get().queue.find((i) => i.id === id);
  if (!item) return;
  if (item.state === "queued") return setItem(id, (i) => ({ ...i, state: "canceled" }));
  if (item.state !== "running" || runningId !== id) return;
  // Closing the transfer connection stops the transfer at once (a download leaves no part file); the
  // next transfer opens a new one.
  cancelled = true;
  const session = transferId;
  transferId = null;
  if (session) await call("sftp_close", { sessionId: session });
}

export function clearDone(): void {
  sftpStore.set((v) => ({ ...v, queue: v.queue.filter((i) => i.state === "queued" || i.state === "running") }));
}
