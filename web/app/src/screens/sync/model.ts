// The sync screen's state and its reducers: pure functions of the records the sync commands and events
// carry (sync_config, sync_status / "sync:status", sync_conflicts / "sync:conflict"), so they are tested
// without a window.
import { addSample, emptyRate, type Rate } from "../../core/rate";

export interface RootCfg {
  readonly localPath: string;
  readonly relPath: string;
  readonly kind: string;
  readonly mode: string;
  readonly enabled: boolean;
  readonly disabledReason?: string;
}

export interface MirrorCfg {
  readonly sourceDeviceId: number;
  readonly sourcePath: string;
  readonly enabled: boolean;
}

export interface ShareMirrorCfg {
  readonly shareId: number;
  readonly ownerUsername: string;
  readonly deviceId: number;
  readonly deviceSlug: string;
  readonly path: string;
  readonly kind: string;
  readonly mode: string;
  readonly enabled: boolean;
}

export interface SyncConfig {
  readonly deviceId: number | null;
  readonly name: string | null;
  readonly roots: readonly RootCfg[];
  readonly mirrors: readonly MirrorCfg[];
  readonly mirrorRoot: string | null;
  readonly paused: boolean;
  readonly shareMirrors: readonly ShareMirrorCfg[];
  readonly secureRoots: readonly string[];
  readonly mirrorRootError?: string;
}

export type EngineState = "idle" | "syncing" | "paused" | "disabled" | "offline" | "error" | "quota";

// A root (or, with `mirrorRoot`, the folder of the other devices' copies) stopped on its own while the
// others go on, with the engine's text.
export interface RootError {
  readonly localPath: string;
  readonly error: string;
  readonly mirrorRoot?: boolean;
}

export interface SyncStatus {
  readonly state: EngineState | string;
  readonly queued: number;
  readonly transferring: { readonly name: string; readonly progress: number | null; readonly dir: string } | null;
  readonly lastSyncAt: string | null;
  readonly error: string | null;
  readonly lastSeq: number;
  readonly rootErrors?: readonly RootError[];
  // `error` is only that of the roots in `rootErrors`: the other rows' passes went through.
  readonly errorOfRoots?: boolean;
}

export interface Conflict {
  readonly nodeId: number;
  readonly path: string;
  readonly deviceId: number;
  readonly versionId: number;
  readonly headVersionId: number;
  readonly at: string;
}

// The pass under way, measured from the status events: files finished, and their rate.
export interface Pass {
  readonly startedAt: number;
  readonly done: number;
  readonly current: string | null;
  readonly rate: Rate;
}

export interface SyncView {
  readonly config: SyncConfig | null;
  readonly status: SyncStatus | null;
  readonly conflicts: readonly Conflict[];
  readonly lastError: string | null;
  readonly pass: Pass | null;
  readonly lastPass: Pass | null;
}

export const initialSync: SyncView = { config: null, status: null, conflicts: [], lastError: null, pass: null, lastPass: null };

export function withStatus(view: SyncView, status: SyncStatus, now: number): SyncView {
  if (status.state !== "syncing") {
    return { ...view, status, pass: null, lastPass: view.pass ?? view.lastPass };
  }
  let pass = view.pass ?? { startedAt: now, done: 0, current: null, rate: addSample(emptyRate, now, 0) };
  const name = status.transferring?.name ?? null;
  if (pass.current !== null && name !== pass.current) {
    // The file that was being transferred has gone: it is done.
    const done = pass.done + 1;
    pass = { ...pass, done, rate: addSample(pass.rate, now, done) };
  }
  pass = { ...pass, current: name };
  return { ...view, status, pass };
}

function sameConflict(a: Conflict, b: Conflict): boolean {
  return a.nodeId === b.nodeId && a.deviceId === b.deviceId;
}

export function withConflict(view: SyncView, conflict: Conflict): SyncView {
  const rest = view.conflicts.filter((c) => !sameConflict(c, conflict));
  return { ...view, conflicts: [...rest, conflict] };
}

export function withoutConflict(view: SyncView, nodeId: number): SyncView {
  return { ...view, conflicts: view.conflicts.filter((c) => c.nodeId !== nodeId) };
}

// Where a folder the user adds lives on the service: a drive path keeps its letter, a home folder's
// path drops the home, any other path its leading "/".
export function relPathOf(localPath: string): string {
  let p = localPath.replace(/\\/g, "/").replace(/\/+$/, "");
  if (p.startsWith("/storage/emulated/0/")) return p.slice("/storage/emulated/0/".length);
  const drive = /^([A-Za-z]):\/(.*)$/.exec(p);
  if (drive) return `${drive[1].toUpperCase()}/${drive[2]}`;
  const home = /^\/(?:home|Users)\/[^/]+\/(.*)$/.exec(p);
  if (home) return home[1];
  p = p.replace(/^\/+/, "");
  return p;
}

export function nameOf(path: string): string {
  const parts = path.replace(/\\/g, "/").split("/").filter((x) => x !== "" && x !== ".");
  return parts.length ? parts[parts.length - 1] : path;
}

export type RowKind = "root" | "mirror" | "share";

// What a row says: a word for its state, with a tone for its colour and icon.
export type RowState =
  | "loading"
  | "paused"
  | "stopped"
  | "disabled"
  | "offline"
  | "failed"
  | "quota"
  | "syncing"
  | "waiting"
  | "upToDate"
  | "conflicts";

export interface SyncRow {
  readonly key: string;
  readonly kind: RowKind;
  readonly secure: boolean;
  readonly name: string;
  readonly localPath: string | null;
  readonly remote: string;
  readonly enabled: boolean;
  readonly state: RowState;
  readonly reason: string | null; // disabledReason code, or the engine's error text
  readonly conflicts: number;
}

function trimSlashes(p: string): string {
  return p.replace(/^\/+|\/+$/g, "");
}

function covers(relPath: string, path: string): boolean {
  const root = trimSlashes(relPath);
  const p = trimSlashes(path);
  return root === "" || p === root || p.startsWith(root + "/");
}

function rowState(enabled: boolean, disabledReason: string | undefined, status: SyncStatus | null, conflicts: number): RowState {
  if (disabledReason) return "stopped";
  if (!enabled) return "paused";
  if (!status) return "loading";
  switch (status.state) {
    case "paused":
      return "paused";
    case "disabled":
      return "disabled";
    case "offline":
      return "offline";
    case "error":
      return "failed";
    case "quota":
      return "quota";
    case "syncing":
      return "syncing";
  }
  if (conflicts > 0) return "conflicts";
  return status.lastSyncAt ? "upToDate" : "waiting";
}

// The status a row without an error of its own shows: an error that is only other roots' is not its.
function sharedStatus(status: SyncStatus | null): SyncStatus | null {
  if (!status || !status.errorOfRoots || status.state !== "error") return status;
  return { ...status, state: "idle", error: null };
}

export function rowsOf(view: SyncView): SyncRow[] {
  const config = view.config;
  if (!config) return [];
  const errors = view.status?.rootErrors ?? [];
  const ownError = (localPath: string) => errors.find((e) => !e.mirrorRoot && e.localPath === localPath)?.error ?? null;
  const mirrorRootError = errors.find((e) => e.mirrorRoot)?.error ?? null;
  const status = sharedStatus(view.status);
  // A pause or the policy's switch stops every row alike.
  const held = view.status?.state === "paused" || view.status?.state === "disabled";
  const secure = new Set(config.secureRoots.map(trimSlashes));
  const own = config.deviceId;
  const rows: SyncRow[] = [];
  config.roots.forEach((r) => {
    const conflicts = view.conflicts.filter((c) => c.deviceId === own && covers(r.relPath, c.path)).length;
    const mine = r.enabled && !r.disabledReason && !held ? ownError(r.localPath) : null;
    const state = mine ? "failed" : rowState(r.enabled, r.disabledReason, status, conflicts);
    rows.push({
      key: `root:${r.relPath}`,
      kind: "root",
      secure: secure.has(trimSlashes(r.relPath)),
      name: nameOf(r.localPath),
      localPath: r.localPath,
      remote: r.relPath === "" ? "/" : r.relPath,
      enabled: r.enabled,
      state,
      reason: r.disabledReason ?? mine ?? (state === "failed" ? status?.error ?? null : null),
      conflicts,
    });
  });
  // The copies' rows share the mirror root: stopped with it.
  const copyState = (enabled: boolean, conflicts: number): [RowState, string | null] => {
    const mine = enabled && !config.mirrorRootError && !held ? mirrorRootError : null;
    const state = mine ? "failed" : rowState(enabled, config.mirrorRootError, status, conflicts);
    return [state, config.mirrorRootError ?? mine ?? (state === "failed" ? status?.error ?? null : null)];
  };
  config.mirrors.forEach((m) => {
    const conflicts = view.conflicts.filter((c) => c.deviceId === m.sourceDeviceId && covers(m.sourcePath, c.path)).length;
    const [state, reason] = copyState(m.enabled, conflicts);
    rows.push({
      key: `mirror:${m.sourceDeviceId}:${m.sourcePath}`,
      kind: "mirror",
      secure: false,
      name: m.sourcePath === "" ? String(m.sourceDeviceId) : nameOf(m.sourcePath),
      localPath: config.mirrorRoot,
      remote: `${m.sourceDeviceId}:${m.sourcePath === "" ? "/" : m.sourcePath}`,
      enabled: m.enabled,
      state,
      reason,
      conflicts,
    });
  });
  config.shareMirrors.forEach((s) => {
    const conflicts = view.conflicts.filter((c) => c.deviceId === s.deviceId && covers(s.path, c.path)).length;
    const [state, reason] = copyState(s.enabled, conflicts);
    rows.push({
      key: `share:${s.shareId}`,
      kind: "share",
      secure: false,
      name: nameOf(s.path),
      localPath: config.mirrorRoot,
      remote: `${s.ownerUsername}/${s.deviceSlug}/${trimSlashes(s.path)}`,
      enabled: s.enabled,
      state,
      reason,
      conflicts,
    });
  });
  return rows;
}

// The roots list with one root changed or removed (matched by relPath), as the roots command takes it.
export function rootsWith(roots: readonly RootCfg[], relPath: string, change: Partial<RootCfg> | null): RootCfg[] {
  const out: RootCfg[] = [];
  for (const r of roots) {
    if (r.relPath !== relPath) out.push(r);
    else if (change) out.push({ ...r, ...change });
  }
  return out;
}

// The mirrors of other devices with one changed or removed (matched by device and path), as the
// mirrors command takes them: only the record's own members.
export function mirrorsWith(mirrors: readonly MirrorCfg[], deviceId: number, path: string, change: Partial<MirrorCfg> | null): MirrorCfg[] {
  const out: MirrorCfg[] = [];
  for (const m of mirrors) {
    const plain = { sourceDeviceId: m.sourceDeviceId, sourcePath: m.sourcePath, enabled: m.enabled };
    if (m.sourceDeviceId !== deviceId || m.sourcePath !== path) out.push(plain);
    else if (change) out.push({ ...plain, ...change, sourceDeviceId: m.sourceDeviceId, sourcePath: m.sourcePath });
  }
  return out;
}

// The shared folders' mirrors with one changed or removed (matched by its share).
export function shareMirrorsWith(mirrors: readonly ShareMirrorCfg[], shareId: number, change: Partial<ShareMirrorCfg> | null): ShareMirrorCfg[] {
  const out: ShareMirrorCfg[] = [];
  for (const s of mirrors) {
    const plain = { shareId: s.shareId, ownerUsername: s.ownerUsername, deviceId: s.deviceId, deviceSlug: s.deviceSlug, path: s.path, kind: s.kind, mode: s.mode, enabled: s.enabled };
    if (s.shareId !== shareId) out.push(plain);
    else if (change) out.push({ ...plain, ...change, shareId: s.shareId });
  }
  return out;
}

// The device and path a mirror row stands for, from its key ("mirror:<device>:<path>"), or the share's
// id from a shared mirror's ("share:<id>").
export function mirrorOfRow(key: string): { deviceId: number; path: string } | null {
  const m = /^mirror:(-?\d+):(.*)$/s.exec(key);
  return m ? { deviceId: Number(m[1]), path: m[2] } : null;
}

export function shareOfRow(key: string): number | null {
  const m = /^share:(-?\d+)$/.exec(key);
  return m ? Number(m[1]) : null;
}

// One version of a synced file as the service keeps it (sync_versions).
export interface FileVersion {
  readonly id: number;
  readonly hash: string;
  readonly size: number | null;
  readonly authorDeviceId: number | null;
}

export function versionsOf(answer: unknown): FileVersion[] {
  if (!Array.isArray(answer)) return [];
  const out: FileVersion[] = [];
  for (const v of answer) {
    if (!v || typeof v !== "object") continue;
    const r = v as Record<string, unknown>;
    if (!Number.isSafeInteger(r.id) || typeof r.hash !== "string" || !r.hash) continue;
    out.push({
      id: r.id as number,
      hash: r.hash,
      size: Number.isSafeInteger(r.size) && (r.size as number) >= 0 ? (r.size as number) : null,
      authorDeviceId: Number.isSafeInteger(r.authorDeviceId) ? (r.authorDeviceId as number) : null,
    });
  }
  return out;
}

// What a version is to the conflict it belongs to: the one this computer has, the cloud's newest, or
// another one kept.
export type VersionRole = "here" | "cloud" | "other";

export function versionRole(v: FileVersion, c: Conflict): VersionRole {
  if (v.id === c.versionId) return "here";
  if (v.id === c.headVersionId) return "cloud";
  return "other";
}

// The versions a panel lists: at most `max`, the two the conflict names always among them and the others
// from the end of the service's list (its latest), each id once, in the service's order; `hidden` counts
// the rest. A file of a hundred thousand versions leaves the panel a list a person can read.
export const VERSIONS_SHOWN = 200;

export function versionsShown(versions: readonly FileVersion[], c: Conflict, max = VERSIONS_SHOWN): { shown: FileVersion[]; hidden: number } {
  const seen = new Set<number>();
  const unique = versions.filter((v) => !seen.has(v.id) && (seen.add(v.id), true));
  const named = unique.filter((v) => versionRole(v, c) !== "other").length;
  let others = Math.max(0, max - named);
  const keep = new Set<FileVersion>();
  for (let i = unique.length - 1; i >= 0; i--) {
    const v = unique[i];
    if (versionRole(v, c) !== "other") keep.add(v);
    else if (others > 0) {
      keep.add(v);
      others -= 1;
    }
  }
  const shown = unique.filter((v) => keep.has(v));
  return { shown, hidden: unique.length - shown.length };
}
