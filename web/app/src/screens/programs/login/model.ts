// Sign-in requests of programs as the back end announces them: each asks for the user's account on behalf
// of one program, names the scopes it wants, and waits for the person's answer until it ends.

export interface LoginScope {
  readonly id: string;
  readonly tr: string | null;
  readonly en: string | null;
}

export interface LoginRequest {
  readonly id: string;
  readonly programId: string;
  readonly programName: string;
  readonly userCode: string | null;
  readonly scopes: readonly LoginScope[];
  readonly expiresAt: number; // Unix milliseconds
}

// What became of a request: still open, or how it ended (answered here, or ended elsewhere: the
// program's time ran out, the native question was answered, or the program asked again).
export type LoginEnd = "approved" | "denied" | "ended";

export interface LoginEntry {
  readonly request: LoginRequest;
  readonly end: LoginEnd | null;
}

export interface LoginView {
  // In the order they came.
  readonly entries: readonly LoginEntry[];
  // Programs the service let in without asking, because the user's grant already covered them.
  readonly auto: readonly string[];
}

export const initialLogin: LoginView = { entries: [], auto: [] };

// Scopes a program always gets with any approval: the person cannot take them out.
export const ALWAYS_GRANTED = "openid";
// The scope that gives a program a folder of the account's storage; its approval names the folder.
export const FOLDER_SCOPE = "storage.folder";

const obj = (v: unknown): Record<string, unknown> | null =>
  v && typeof v === "object" && !Array.isArray(v) ? (v as Record<string, unknown>) : null;
const str = (v: unknown): string | null => (typeof v === "string" ? v : null);

// The payload of "program-login:request" (also each entry of `program_login_pending`); null when it is
// not one.
export function requestOf(payload: unknown): LoginRequest | null {
  const o = obj(payload);
  const id = o && str(o.id);
  const programId = o && str(o.programId);
  if (!o || !id || !programId) return null;
  const record = obj(o.request);
  const scopes: LoginScope[] = [];
  const seen = new Set<string>();
  for (const s of Array.isArray(record?.scopes) ? record.scopes : []) {
    const so = obj(s);
    const sid = so && str(so.id);
    if (!so || !sid || seen.has(sid)) continue;
    seen.add(sid);
    scopes.push({ id: sid, tr: str(so.tr), en: str(so.en) });
  }
  return {
    id,
    programId,
    programName: str(o.programName) || programId,
    userCode: record ? str(record.userCode) : null,
    scopes,
    expiresAt: typeof o.expiresAt === "number" && Number.isFinite(o.expiresAt) ? o.expiresAt : 0,
  };
}

// A request announced again (the pending list after an event) keeps its place and what became of it.
export function withRequest(v: LoginView, r: LoginRequest): LoginView {
  if (v.entries.some((e) => e.request.id === r.id)) return v;
  return { ...v, entries: [...v.entries, { request: r, end: null }] };
}

export function withPending(v: LoginView, answer: unknown): LoginView {
  if (!Array.isArray(answer)) return v;
  let out = v;
  for (const p of answer) {
    const r = requestOf(p);
    if (r) out = withRequest(out, r);
  }
  return out;
}

// The person's answer went through: the request shows how it ended until the person puts it away.
export function withAnswered(v: LoginView, id: string, end: "approved" | "denied"): LoginView {
  return { ...v, entries: v.entries.map((e) => (e.request.id === id ? { ...e, end } : e)) };
}

// "program-login:done" with the request's id: an entry not answered here ended elsewhere.
export function withDone(v: LoginView, payload: unknown): LoginView {
  const id = str(payload);
  if (!id || !v.entries.some((e) => e.request.id === id && e.end === null)) return v;
  return { ...v, entries: v.entries.map((e) => (e.request.id === id && e.end === null ? { ...e, end: "ended" } : e)) };
}

export function withoutEntry(v: LoginView, id: string): LoginView {
  return { ...v, entries: v.entries.filter((e) => e.request.id !== id) };
}

// "program-login:auto": the program's name, newest first, each once.
export function withAuto(v: LoginView, payload: unknown): LoginView {
  const o = obj(payload);
  const name = o && (str(o.programName) || str(o.programId));
  if (!name) return v;
  return { ...v, auto: [name, ...v.auto.filter((n) => n !== name)].slice(0, 5) };
}

// What an approval sends: the scopes the person left ticked (the always-granted one among them when
// requested), and the folder only when the folder scope is among them. Null when the folder scope is
// ticked without a folder number the service could take.
export interface LoginAnswer {
  readonly approve: true;
  readonly scopes: string[];
  readonly folderId?: number;
}

export function approvalOf(r: LoginRequest, ticked: ReadonlySet<string>, folder: string): LoginAnswer | "folderMissing" {
  const scopes = r.scopes.map((s) => s.id).filter((id) => id === ALWAYS_GRANTED || ticked.has(id));
  if (!scopes.includes(FOLDER_SCOPE)) return { approve: true, scopes };
  const text = folder.trim();
  if (!/^\d{1,15}$/.test(text)) return "folderMissing";
  return { approve: true, scopes, folderId: Number(text) };
}

// Whole seconds left to answer (never below 0).
export function secondsLeft(r: LoginRequest, now: number): number {
  return Math.max(0, Math.ceil((r.expiresAt - now) / 1000));
}
