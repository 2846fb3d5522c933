// Transfers: downloads from the service (dl_start and its "download://progress" events), uploads seen
// through "upload://progress", sends to devices ("link:transfer"), files extensions saved into the
// downloads folder ("ext:download-saved"). Reducers over plain values.
import { addSample, emptyRate, secondsLeft, speedNow, type Rate } from "../../core/rate";
import { failureText } from "./reasons";

export type TransferState = "queued" | "running" | "pausing" | "paused" | "verifying" | "done" | "skipped" | "failed" | "canceled";
export type Direction = "down" | "up" | "device";

export interface Transfer {
  readonly id: string;
  readonly direction: Direction;
  readonly name: string;
  readonly target: string; // where from or to: an address, a folder, a device
  readonly state: TransferState;
  readonly done: number;
  readonly total: number | null;
  readonly rate: Rate;
  readonly error: string | null;
  readonly path: string | null; // the finished file
  // When it last began running, and when its count last went up (ms): how long it has had no data.
  readonly since?: number;
  readonly movedAt?: number;
  // What a download needs to be started again from where it stopped.
  readonly request?: { readonly url: string; readonly dest: string };
  // An upload kept by the back end to be resumed.
  readonly resumable?: boolean;
  // A download's start as the back end sees it: not asked yet (the page is still getting the session
  // token), asked (dl_start on its way; a cancel may still overtake it and find nothing), or known (its
  // first progress came, so a cancel now reaches it).
  readonly backend?: "none" | "asked" | "known";
  // What the person asked of a download that the back end may not know yet, and whether that was told
  // to a back end that knew the download.
  readonly intent?: "pause" | "cancel" | null;
  readonly intentTold?: boolean;
  // A file an extension saved into the downloads folder: the extension's name.
  readonly savedBy?: string;
}

export interface TransfersView {
  readonly items: readonly Transfer[];
  readonly filter: "all" | "active" | "done" | "failed";
}

export const initialTransfers: TransfersView = { items: [], filter: "all" };

export function upsert(view: TransfersView, id: string, change: (t: Transfer | null) => Transfer | null): TransfersView {
  const at = view.items.findIndex((t) => t.id === id);
  const next = change(at < 0 ? null : view.items[at]);
  if (at < 0) return next ? { ...view, items: [...view.items, next] } : view;
  const items = [...view.items];
  if (next) items[at] = next;
  else items.splice(at, 1);
  return { ...view, items };
}

export function newDownload(id: string, url: string, dest: string): Transfer {
  return {
    id,
    direction: "down",
    name: nameOfUrl(url),
    target: dest,
    state: "queued",
    done: 0,
    total: null,
    rate: emptyRate,
    error: null,
    path: null,
    request: { url, dest },
    backend: "none",
    intent: null,
    intentTold: false,
  };
}

export function nameOfUrl(url: string): string {
  try {
    const u = new URL(url);
    const last = u.pathname.split("/").filter(Boolean).pop();
    return last ? decodeURIComponent(last) : u.hostname;
  } catch {
    return url;
  }
}

// A progress event: counts only what the other side confirmed; late events of a transfer that already
// ended are dropped.
export function withProgress(view: TransfersView, id: string, done: number, total: number | null, at: number, phase?: string): TransfersView {
  return upsert(view, id, (t) => {
    if (!t) return null;
    if (t.state !== "running" && t.state !== "queued" && t.state !== "verifying" && t.state !== "pausing") return t;
    const state: TransferState = t.state === "pausing" ? "pausing" : phase === "commit" ? "verifying" : "running";
    const known = t.direction === "down" ? { backend: "known" as const } : {};
    const movedAt = done > t.done || t.movedAt === undefined ? at : t.movedAt;
    return { ...t, ...known, state, done, total: total ?? t.total, rate: addSample(t.rate, at, done), movedAt };
  });
}

// The answer of dl_start.
export interface DlResult {
  readonly ok: boolean;
  readonly status: number;
  readonly loaded: number;
  readonly total: number;
  readonly path: string | null;
  readonly code: string | null;
  readonly message: string | null;
  readonly canceled: boolean;
}

export function withDlResult(view: TransfersView, id: string, r: DlResult): TransfersView {
  return upsert(view, id, (t) => {
    if (!t) return null;
    if (r.ok) return { ...t, backend: "none", intent: null, intentTold: false, state: "done", done: r.loaded, total: r.total || r.loaded, path: r.path, error: null };
    const ended = { backend: "none" as const, intent: null, intentTold: false };
    if (r.canceled) return { ...t, ...ended, state: t.intent !== "cancel" && t.state === "pausing" ? "paused" : "canceled" };
    // The state's word says the file is there; only words of the back end's own add to it, a bare code not.
    if (r.code === "exists") return { ...t, ...ended, state: "skipped", error: r.message && !/^[a-z_]+$/.test(r.message) ? r.message : null };
    return { ...t, ...ended, state: "failed", error: failureText({ status: r.status, code: r.code, message: r.message }) };
  });
}

// A download's start, from the click to the back end knowing it. A pause or cancel clicked at any point
// of it is kept on the row and applied as soon as it can be: before dl_start is sent it is applied here
// (nothing was fetched yet); once dl_start is on its way it is sent at once and, the back end perhaps
// not knowing the download yet, sent again with the download's first progress.

// The row as a (re)start begins: running, nothing asked of it yet.
export function withStarting(view: TransfersView, id: string, rate: Rate, at?: number): TransfersView {
  return upsert(view, id, (t) => (t ? { ...t, state: "running", error: null, rate, since: at, backend: "none", intent: null, intentTold: false } : t));
}

// The session token is there: dl_start goes now, unless the person stopped the download meanwhile, in
// which case it ends here as asked (`go` false).
export function beforeStart(view: TransfersView, id: string): { view: TransfersView; go: boolean } {
  const t = view.items.find((x) => x.id === id);
  if (!t || t.state === "canceled" || t.state === "paused") return { view, go: false };
  if (t.intent) {
    const state: TransferState = t.intent === "pause" ? "paused" : "canceled";
    return { view: upsert(view, id, (x) => (x ? { ...x, state, intent: null, intentTold: false, backend: "none" } : x)), go: false };
  }
  return { view: upsert(view, id, (x) => (x ? { ...x, backend: "asked" } : x)), go: true };
}

// The person's pause or cancel: kept on the row; `send` says whether dl_cancel goes now (the back end has
// been asked to start it, or knows it). A cancel overrides a pause asked before.
export function askStop(view: TransfersView, id: string, kind: "pause" | "cancel"): { view: TransfersView; send: boolean } {
  const t = view.items.find((x) => x.id === id);
  if (!t || t.direction !== "down" || !(t.state === "running" || t.state === "queued" || t.state === "pausing" || t.state === "verifying")) return { view, send: false };
  if (kind === "pause" && t.intent === "cancel") return { view, send: false };
  const backend = t.backend ?? "known";
  const state: TransferState = kind === "pause" ? "pausing" : t.state;
  const next = upsert(view, id, (x) => (x ? { ...x, state, intent: kind, intentTold: backend === "known" } : x));
  return { view: next, send: backend !== "none" };
}

// A stop that has to be sent (again) now that the back end knows the download, or null.
export function stopToSend(t: Transfer | undefined): "pause" | "cancel" | null {
  if (!t || !t.intent || t.intentTold || t.backend !== "known") return null;
  return t.intent;
}

export function withStopTold(view: TransfersView, id: string): TransfersView {
  return upsert(view, id, (x) => (x ? { ...x, intentTold: true } : x));
}

export function isActive(t: Transfer): boolean {
  return t.state === "queued" || t.state === "running" || t.state === "pausing" || t.state === "verifying" || t.state === "paused";
}

export function visible(view: TransfersView): readonly Transfer[] {
  switch (view.filter) {
    case "active":
      return view.items.filter(isActive);
    case "done":
      return view.items.filter((t) => t.state === "done" || t.state === "skipped");
    case "failed":
      return view.items.filter((t) => t.state === "failed" || t.state === "canceled");
    default:
      return view.items;
  }
}

export function clearFinished(view: TransfersView): TransfersView {
  return { ...view, items: view.items.filter(isActive) };
}

export interface Figures {
  readonly speed: number | null;
  readonly left: number | null;
  // Seconds a running transfer has had no data for, once that is STALL_MS or more: its speed and time
  // left are then no longer known, and the row says it waits instead.
  readonly stalled: number | null;
}

export const STALL_MS = 10_000;

// Speed and time left, shown only while the transfer runs and data comes (`now` in ms; without it, as of
// the last progress).
export function figures(t: Transfer, now?: number): Figures {
  if (t.state !== "running") return { speed: null, left: null, stalled: null };
  const last = Math.max(t.movedAt ?? -Infinity, t.since ?? -Infinity);
  if (now !== undefined && Number.isFinite(last) && now - last >= STALL_MS) return { speed: null, left: null, stalled: Math.floor((now - last) / 1000) };
  const speed = speedNow(t.rate);
  const left = t.total !== null ? secondsLeft(t.rate, t.total - t.done) : null;
  return { speed, left, stalled: null };
}

export function isArchive(name: string): boolean {
  return /\.(zip|tar|tar\.gz|tgz|7z)$/i.test(name);
}

// A file's bytes as the base64 text upload_chunk_b64 takes, built a slice at a time so a large chunk
// never goes through one call's argument list.
export function base64Of(bytes: Uint8Array): string {
  let text = "";
  for (let i = 0; i < bytes.length; i += 0x8000) text += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return btoa(text);
}

export function newUpload(id: string, name: string, size: number, target: string): Transfer {
  return { id, direction: "up", name, target, state: "queued", done: 0, total: size, rate: emptyRate, error: null, path: null };
}

// The answer of an upload's send ({status, body, retryAfter?}): done on a 2xx, else failed with the
// service's own message, or words for its status (reasons.ts); a cancel the person asked for is "canceled".
export function withUpResult(view: TransfersView, id: string, answer: unknown, canceled: boolean): TransfersView {
  return upsert(view, id, (t) => {
    if (!t) return null;
    if (canceled) return { ...t, state: "canceled", resumable: false };
    const r = (answer ?? {}) as { status?: unknown; body?: unknown; retryAfter?: unknown };
    const status = typeof r.status === "number" && Number.isInteger(r.status) ? r.status : 0;
    const finished = { ...t, state: "done" as const, done: t.total ?? t.done, error: null, resumable: false };
    if (status >= 200 && status < 300) return finished;
    let message: string | null = null;
    let code: string | null = null;
    if (typeof r.body === "string") {
      try {
        const body = JSON.parse(r.body) as { message?: unknown; error?: unknown };
        if (body && typeof body === "object") {
          message = typeof body.message === "string" && body.message ? body.message : null;
          code = typeof body.error === "string" && body.error ? body.error : null;
        }
      } catch {
        // An error page or a cut-off answer: its text is not the service's message.
      }
    }
    // The service already holds the whole file: an earlier completion of this upload went through,
    // its answer lost on the way.
    if (status === 409 && code === "already_completed") return finished;
    const retryAfter = typeof r.retryAfter === "number" ? r.retryAfter : null;
    return { ...t, state: "failed", error: failureText({ status, code, message: message ?? code, retryAfter }) };
  });
}

// The uploads kept to be resumed (upload_resumable_list: a send the service refused for its
// credentials, or one a quit cut short) as paused rows: a row already listed turns paused, one this
// page has not seen (from an earlier run) is added with the record's name and size.
export function withResumable(view: TransfersView, records: unknown): TransfersView {
  if (!Array.isArray(records)) return view;
  let next = view;
  for (const rec of records) {
    if (!rec || typeof rec !== "object") continue;
    const r = rec as Record<string, unknown>;
    if (typeof r.id !== "string" || r.id === "") continue;
    const size = typeof r.size === "number" && Number.isFinite(r.size) && r.size >= 0 ? r.size : null;
    const name = typeof r.fileName === "string" && r.fileName ? r.fileName : r.id;
    const target = typeof r.apiBase === "string" ? r.apiBase : "";
    next = upsert(next, `up:${r.id}`, (t) => {
      if (t) return t.state === "running" || t.state === "queued" || t.state === "verifying" ? t : { ...t, state: "paused", resumable: true };
      return { ...newUpload(`up:${r.id}`, name, size ?? 0, target), total: size, state: "paused", resumable: true };
    });
  }
  return next;
}

// The folder a saved file lies in.
export function folderOf(path: string): string {
  const at = path.lastIndexOf("/");
  return at > 0 ? path.slice(0, at) : at === 0 ? "/" : path;
}

// A file an extension saved into the downloads folder ("ext:download-saved" {extId, app, name, size,
// path}): a finished row of its own under `key`, named after the file the folder holds and the
// extension, opened from where it was saved.
export function withExtSaved(view: TransfersView, key: string, payload: unknown): TransfersView {
  const p = payload && typeof payload === "object" ? (payload as Record<string, unknown>) : null;
  if (!p || typeof p.name !== "string" || p.name === "") return view;
  const size = typeof p.size === "number" && Number.isSafeInteger(p.size) && p.size >= 0 ? p.size : null;
  const by = typeof p.app === "string" && p.app !== "" ? p.app : typeof p.extId === "string" ? p.extId : "";
  const path = typeof p.path === "string" && p.path !== "" ? p.path : null;
  const row: Transfer = { id: key, direction: "down", name: p.name, target: "", state: "done", done: size ?? 0, total: size, rate: emptyRate, error: null, path, savedBy: by };
  return upsert(view, key, () => row);
}
