// git's pure parts: the progress of one operation from its events, and the answers read into types.

export interface Progress {
  readonly phase: string;
  readonly current: number;
  readonly total: number;
  readonly bytes: number;
}

export function progressOf(payload: unknown, opId: string): Progress | null {
  const p = (payload ?? {}) as Record<string, unknown>;
  if (p.opId !== opId || typeof p.phase !== "string") return null;
  const n = (v: unknown) => (typeof v === "number" && Number.isFinite(v) && v >= 0 ? v : 0);
  return { phase: p.phase, current: n(p.current), total: n(p.total), bytes: n(p.bytes) };
}

// The share done of a phase, or null while its total is not known.
export function fractionOf(p: Progress): number | null {
  return p.total > 0 ? Math.min(1, p.current / p.total) : null;
}

export interface Clone {
  readonly repoId: number;
  readonly path: string;
  readonly url: string;
  readonly addedAt: number;
}

export function clonesOf(value: unknown): Clone[] {
  if (!Array.isArray(value)) return [];
  return value.filter(
    (c): c is Clone => !!c && typeof c === "object" && Number.isSafeInteger(c.repoId) && typeof c.path === "string" && typeof c.url === "string",
  );
}

export interface ChangedFile {
  readonly path: string;
  readonly kind: string;
  readonly staged: boolean;
  readonly unstaged: boolean;
}

export interface Status {
  readonly branch: string | null;
  readonly upstream: string | null;
  readonly detached: boolean;
  readonly unborn: boolean;
  readonly ahead: number;
  readonly behind: number;
  readonly files: readonly ChangedFile[];
}

export function statusOf(value: unknown): Status {
  const v = (value ?? {}) as Record<string, unknown>;
  const text = (x: unknown) => (typeof x === "string" ? x : null);
  const num = (x: unknown) => (typeof x === "number" ? x : 0);
  return {
    branch: text(v.branch),
    upstream: text(v.upstream),
    detached: v.detached === true,
    unborn: v.unborn === true,
    ahead: num(v.ahead),
    behind: num(v.behind),
    files: Array.isArray(v.files) ? (v.files as ChangedFile[]) : [],
  };
}

// A clone's folder name proposed from the repository's address: its last part without ".git".
export function nameFromUrl(url: string): string {
  const last = url.trim().replace(/\/+$/, "").split("/").pop() ?? "";
  return last.replace(/\.git$/i, "");
}
