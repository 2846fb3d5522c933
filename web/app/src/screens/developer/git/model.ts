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

// One file's differences as git_local_diff answers them.
export interface FileDiff {
  readonly file: string;
  readonly staged: string;
  readonly unstaged: string;
  readonly binary: boolean;
  readonly truncated: boolean;
}

export function fileDiffOf(value: unknown): FileDiff | null {
  const v = (value ?? {}) as Record<string, unknown>;
  if (typeof v.file !== "string" || typeof v.staged !== "string" || typeof v.unstaged !== "string") return null;
  return { file: v.file, staged: v.staged, unstaged: v.unstaged, binary: v.binary === true, truncated: v.truncated === true };
}

export type DiffLineKind = "meta" | "hunk" | "add" | "del" | "context" | "note";

export interface DiffLine {
  readonly kind: DiffLineKind;
  readonly text: string;
}

// A patch as the lines the view colours: a file's header (diff, index, mode, rename and ---/+++ lines)
// up to its first hunk, then each hunk's lines by their mark. A removed line that itself begins with
// "--" is a removal, not a header, once a hunk has begun.
export function diffLines(patch: string): DiffLine[] {
  const out: DiffLine[] = [];
  let header = true;
  const lines = patch.split("\n");
  if (lines[lines.length - 1] === "") lines.pop();
  for (const text of lines) {
    if (text.startsWith("diff --git ")) header = true;
    if (text.startsWith("@@")) {
      header = false;
      out.push({ kind: "hunk", text });
    } else if (header) out.push({ kind: "meta", text });
    else if (text.startsWith("+")) out.push({ kind: "add", text });
    else if (text.startsWith("-")) out.push({ kind: "del", text });
    else if (text.startsWith("\\")) out.push({ kind: "note", text });
    else out.push({ kind: "context", text });
  }
  return out;
}
