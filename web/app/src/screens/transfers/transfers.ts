// The transfers store: downloads this page starts (dl_start answers when the download has ended; its
// progress comes as events) and uploads whose progress events reach the window, whoever started them.
import { call, CommandError, on } from "../../core/bridge";
import { shownError } from "../../core/errors";
import { emptyRate } from "../../core/rate";
import { Store } from "../../core/store";
import { aboutStore } from "../../core/about";
import { accountStore, sessionRefused } from "../account/account";
import { failureText } from "./reasons";
import {
  askStop,
  base64Of,
  beforeStart,
  initialTransfers,
  newDownload,
  newUpload,
  stopToSend,
  upsert,
  withDlResult,
  withExtSaved,
  withProgress,
  withResumable,
  withStarting,
  withStopTold,
  withUpResult,
  type DlResult,
  type TransfersView,
} from "./model";

export const transfersStore = new Store<TransfersView>(initialTransfers);

// A command's rejection as the row says it: a bare code of the back end in words.
function thrownText(e: unknown): string {
  if (e instanceof CommandError && !e.broken && typeof e.detail === "string") return failureText({ code: e.detail, message: e.detail });
  const shown = shownError(e);
  return shown.hint ? `${shown.message} ${shown.hint}` : shown.message;
}

// An upload the service refused for its credentials stays, paused; whether the session itself has ended
// is the account's to find out (and then the person is asked to sign in again).
function checkSession(answer: unknown): void {
  const status = (answer as { status?: unknown } | null)?.status;
  if (status === 401) void sessionRefused();
}

let counter = 0;
function newId(): string {
  counter += 1;
  return `dl-${Date.now().toString(36)}-${counter}`;
}

// The service's files are fetched with the signed-in user's session token; dl_start adds no credential
// of its own, and refuses addresses outside the service.
async function authorization(): Promise<[string, string][]> {
  const answer = (await call("auth_token_get", {})) as { token?: unknown };
  return typeof answer.token === "string" && answer.token ? [["Authorization", `Bearer ${answer.token}`]] : [];
}

async function run(id: string): Promise<void> {
  const t = transfersStore.get().items.find((x) => x.id === id);
  if (!t?.request) return;
  transfersStore.set((v) => withStarting(v, id, emptyRate, Date.now()));
  try {
    const headers = await authorization();
    // A pause or cancel clicked while the token was asked for ends the download here, before it began.
    const next = beforeStart(transfersStore.get(), id);
    transfersStore.set(() => next.view);
    if (!next.go) return;
    const result = (await call("dl_start", { args: { id, url: t.request.url, dest: t.request.dest, headers } })) as DlResult;
    transfersStore.set((v) => withDlResult(v, id, result));
    if (!result.ok) checkSession(result);
  } catch (e) {
    const message = thrownText(e);
    transfersStore.set((v) => upsert(v, id, (x) => (x ? { ...x, state: "failed", error: message, backend: "none", intent: null, intentTold: false } : x)));
  }
}

export function startDownload(url: string, folder: string): string {
  const id = newId();
  const name = newDownload(id, url, "").name.replace(/[/\\]/g, "_") || "download";
  const dest = folder.replace(/\/+$/, "") + "/" + name;
  transfersStore.set((v) => ({ ...v, items: [...v.items, newDownload(id, url, dest)] }));
  void run(id);
  return id;
}

// A stop the person asked for: sent now when the back end was asked to start the download; kept on the
// row otherwise (see beforeStart and the progress handler below).
async function stop(id: string, kind: "pause" | "cancel"): Promise<void> {
  const asked = askStop(transfersStore.get(), id, kind);
  transfersStore.set(() => asked.view);
  if (asked.send) await call("dl_cancel", { id, discard: kind === "cancel" });
}

// A pause keeps the partial file; resuming starts the same download again, which goes on from it.
export async function pauseDownload(id: string): Promise<void> {
  await stop(id, "pause");
}

export function resumeDownload(id: string): void {
  void run(id);
}

// Cancel removes what was fetched so far.
export async function cancelDownload(id: string): Promise<void> {
  const t = transfersStore.get().items.find((x) => x.id === id);
  if (!t) return;
  if (t.state === "paused" && t.request) {
    await call("dl_discard", { dest: t.request.dest });
    transfersStore.set((v) => upsert(v, id, (x) => (x ? { ...x, state: "canceled" } : x)));
    return;
  }
  await stop(id, "cancel");
}

// Uploads to the service's storage: the page stages the picked file a chunk at a time (upload_open,
// upload_chunk_b64), then the back end sends it in resumable chunks (upload_send_chunked) with the
// session token; its progress comes as "upload://progress". Cancel drops it here and at the service.
const STAGE_CHUNK = 1 << 20;
const cancels = new Set<string>();
// The file each upload of this page was picked from, while its row may still send it again: a failed
// one is retried from the same file, without the person picking it once more.
const pickedFiles = new Map<string, File>();

export function canRetryUpload(key: string): boolean {
  return pickedFiles.has(key);
}

// A failed upload sent again, as a new upload in the failed one's place in the list.
export function retryUpload(key: string): void {
  const file = pickedFiles.get(key);
  if (!file) return;
  pickedFiles.delete(key);
  void startUpload(file, key);
}

export async function startUpload(file: File, replacing?: string): Promise<string> {
  counter += 1;
  const id = `page-up-${Date.now().toString(36)}-${counter}`;
  const key = `up:${id}`;
  const apiBase = aboutStore.get()?.serviceUrl ?? "";
  const row = newUpload(key, file.name, file.size, apiBase);
  transfersStore.set((v) => {
    const at = replacing === undefined ? -1 : v.items.findIndex((x) => x.id === replacing);
    return { ...v, items: at < 0 ? [...v.items, row] : v.items.map((x, i) => (i === at ? row : x)) };
  });
  pickedFiles.set(key, file);
  try {
    await call("upload_open", { id });
    for (let at = 0; at < file.size || (at === 0 && file.size === 0); at += STAGE_CHUNK) {
      if (cancels.has(id)) throw new Error("canceled");
      const bytes = new Uint8Array(await file.slice(at, at + STAGE_CHUNK).arrayBuffer());
      await call("upload_chunk_b64", { id, data: base64Of(bytes) });
      if (file.size === 0) break;
    }
    if (cancels.has(id)) throw new Error("canceled");
    const headers = await authorization();
    const answer = await call("upload_send_chunked", { args: { id, apiBase, fileName: file.name, headers, ...(file.type ? { mime: file.type } : {}) } });
    transfersStore.set((v) => withUpResult(v, key, answer, false));
    // A send the service refused for its credentials was kept to be resumed.
    await loadResumable();
    checkSession(answer);
  } catch (e) {
    const canceled = cancels.has(id);
    const message = thrownText(e);
    transfersStore.set((v) => (canceled ? withUpResult(v, key, null, true) : upsert(v, key, (x) => (x ? { ...x, state: "failed", error: message } : x))));
  } finally {
    cancels.delete(id);
    // Only a failed row sends its file again; a kept (paused) upload resumes with the service instead.
    const ended = transfersStore.get().items.find((x) => x.id === key);
    if (!ended || ended.state !== "failed" || ended.resumable) pickedFiles.delete(key);
  }
  return key;
}

export async function loadResumable(): Promise<void> {
  const records = await call("upload_resumable_list", {});
  transfersStore.set((v) => withResumable(v, records));
}

// A kept upload goes on from the chunks the service still misses, with the session token of now.
export async function resumeUpload(key: string): Promise<void> {
  const id = key.replace(/^up:/, "");
  transfersStore.set((v) => upsert(v, key, (x) => (x ? { ...x, state: "running", error: null, rate: emptyRate, since: Date.now() } : x)));
  try {
    const answer = await call("upload_resume", { id, headers: await authorization() });
    transfersStore.set((v) => withUpResult(v, key, answer, false));
    checkSession(answer);
  } catch (e) {
    const message = thrownText(e);
    transfersStore.set((v) => upsert(v, key, (x) => (x ? { ...x, state: "failed", error: message } : x)));
  }
  await loadResumable();
}

// A kept upload given up: dropped at the service and here.
export async function discardUpload(key: string): Promise<void> {
  const id = key.replace(/^up:/, "");
  await call("upload_resumable_discard", { id, headers: await authorization() });
  transfersStore.set((v) => withUpResult(v, key, null, true));
}

export async function cancelUpload(key: string): Promise<void> {
  const id = key.replace(/^up:/, "");
  cancels.add(id);
  try {
    await call("upload_cancel", { id });
  } catch (e) {
    // Refused (the service is assembling the file): the upload goes on.
    cancels.delete(id);
    throw e;
  }
}

function numberOf(v: unknown): number | null {
  return typeof v === "number" && Number.isFinite(v) ? v : null;
}

export function startTransfers(): void {
  // Another account signed in: the rows of the one before go, but for what still runs on this computer.
  let userId = accountStore.get().user?.id ?? null;
  accountStore.subscribe(() => {
    const id = accountStore.get().user?.id ?? null;
    if (id === null) return;
    if (userId !== null && id !== userId) {
      transfersStore.set((v) => ({ ...v, items: v.items.filter((x) => x.state === "running" || x.state === "queued" || x.state === "pausing" || x.state === "verifying") }));
    }
    userId = id;
  });
  on("download://progress", (p) => {
    const r = (p ?? {}) as Record<string, unknown>;
    const loaded = numberOf(r.loaded);
    if (typeof r.id !== "string" || loaded === null) return;
    const id = r.id;
    transfersStore.set((v) => withProgress(v, id, loaded, numberOf(r.total), Date.now()));
    // A stop sent while dl_start was on its way may have found no download yet: the back end knows it
    // now, so it goes again.
    const again = stopToSend(transfersStore.get().items.find((x) => x.id === id));
    if (again) {
      transfersStore.set((v) => withStopTold(v, id));
      void call("dl_cancel", { id, discard: again === "cancel" }).catch(() => {});
    }
  });
  on("upload://progress", (p) => {
    const r = (p ?? {}) as Record<string, unknown>;
    const sent = numberOf(r.sent);
    if (typeof r.id !== "string" || sent === null) return;
    const id = `up:${r.id}`;
    transfersStore.set((v) => {
      const known = v.items.some((x) => x.id === id);
      const withItem = known
        ? v
        : { ...v, items: [...v.items, { id, direction: "up" as const, name: r.id as string, target: "", state: "running" as const, done: 0, total: numberOf(r.total), rate: emptyRate, error: null, path: null }] };
      return withProgress(withItem, id, sent, numberOf(r.total), Date.now(), typeof r.phase === "string" ? r.phase : undefined);
    });
  });
  let saved = 0;
  on("ext:download-saved", (p) => {
    saved += 1;
    const key = `ext-saved-${Date.now().toString(36)}-${saved}`;
    transfersStore.set((v) => withExtSaved(v, key, p));
  });
  void loadResumable().catch(() => {});
}
