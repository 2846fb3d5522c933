// SSH terminals: the sessions the page opened, their phases, the server-key question the back end asks
// while one connects, the recent connections kept without secrets, and the flow control between the
// terminal's write queue and the session's output. Pure values and reducers.
import type { Shown } from "../../../core/errors";

// Where a server is reached and how the person signs in; no secret is part of it.
export interface Login {
  readonly host: string;
  readonly port: number;
  readonly username: string;
  readonly auth: "password" | "key";
}

export type Phase = "connecting" | "open" | "closed" | "failed";
// Why an open session ended: the person closed it, or the server ended it (the shell exited or the
// connection was lost: ssh://closed tells no more).
export type EndReason = "user" | "server";

// The server-key question of the confirmation broker (kind "ssh_host_key"): the system's own dialog asks
// it; the page says which session waits for the answer.
export interface HostKeyQuestion {
  readonly requestId: string;
  readonly host: string;
  readonly port: string;
  readonly keyType: string;
  readonly fingerprint: string;
  readonly previous: string | null;
  readonly expiresAt: number;
}

export interface Session {
  readonly id: string;
  readonly login: Login;
  readonly phase: Phase;
  readonly error: Shown | null;
  readonly ended: EndReason | null;
  readonly question: HostKeyQuestion | null;
  // Counts the connects under this id; output and ends of an older one are told apart by it.
  readonly attempt: number;
  // The person asked to close while it was open or connecting.
  readonly closing: boolean;
}

export interface SshView {
  readonly sessions: readonly Session[];
  readonly active: string | null;
}

export const initialSsh: SshView = { sessions: [], active: null };

export function titleOf(login: Login): string {
  const host = login.host.includes(":") ? `[${login.host}]` : login.host;
  return `${login.username}@${host}${login.port === 22 ? "" : `:${login.port}`}`;
}

function change(view: SshView, id: string, f: (s: Session) => Session): SshView {
  const at = view.sessions.findIndex((s) => s.id === id);
  if (at < 0) return view;
  const next = f(view.sessions[at]);
  if (next === view.sessions[at]) return view;
  const sessions = [...view.sessions];
  sessions[at] = next;
  return { ...view, sessions };
}

export function withNewSession(view: SshView, id: string, login: Login): SshView {
  const session: Session = { id, login, phase: "connecting", error: null, ended: null, question: null, attempt: 1, closing: false };
  return { sessions: [...view.sessions, session], active: id };
}

// A connect again under the same id, in the same terminal.
export function withReconnect(view: SshView, id: string): SshView {
  return change(view, id, (s) => ({ ...s, phase: "connecting", error: null, ended: null, question: null, attempt: s.attempt + 1, closing: false }));
}

// ssh_connect answered for attempt `attempt`; an answer of an attempt that was replaced is dropped.
export function withConnected(view: SshView, id: string, attempt: number): SshView {
  return change(view, id, (s) => (s.attempt !== attempt || s.phase !== "connecting" ? s : { ...s, phase: "open", question: null }));
}

export function withConnectFailed(view: SshView, id: string, attempt: number, error: Shown): SshView {
  return change(view, id, (s) => (s.attempt !== attempt || s.phase !== "connecting" ? s : { ...s, phase: "failed", error, question: null }));
}

export function withClosing(view: SshView, id: string): SshView {
  return change(view, id, (s) => (s.phase === "open" || s.phase === "connecting" ? { ...s, closing: true } : s));
}

// "ssh://closed": only an open session ends by it (a connect given up sends none).
export function withClosedEvent(view: SshView, id: string): SshView {
  return change(view, id, (s) => (s.phase !== "open" ? s : { ...s, phase: "closed", ended: s.closing ? "user" : "server", closing: false }));
}

export function withoutSession(view: SshView, id: string): SshView {
  const sessions = view.sessions.filter((s) => s.id !== id);
  if (sessions.length === view.sessions.length) return view;
  let active = view.active;
  if (active === id) {
    const at = view.sessions.findIndex((s) => s.id === id);
    active = sessions.length ? sessions[Math.min(at, sessions.length - 1)].id : null;
  }
  return { sessions, active };
}

function text(r: Record<string, unknown>, key: string): string {
  const v = r[key];
  return typeof v === "string" ? v : typeof v === "number" ? String(v) : "";
}

// A "security:confirm" payload as a server-key question, or null for any other kind.
export function hostKeyQuestionOf(payload: unknown): HostKeyQuestion | null {
  if (!payload || typeof payload !== "object") return null;
  const p = payload as Record<string, unknown>;
  if (p.kind !== "ssh_host_key" || typeof p.id !== "string" || !p.data || typeof p.data !== "object") return null;
  const d = p.data as Record<string, unknown>;
  const previous = text(d, "previous");
  return {
    requestId: p.id,
    host: text(d, "host"),
    port: text(d, "port"),
    keyType: text(d, "keyType"),
    fingerprint: text(d, "fingerprint"),
    previous: previous === "" ? null : previous,
    expiresAt: typeof p.expiresAt === "number" ? p.expiresAt : 0,
  };
}

// The question belongs to every session connecting to that host and port (one answer serves them all).
export function withQuestion(view: SshView, q: HostKeyQuestion): SshView {
  let next = view;
  for (const s of view.sessions) {
    if (s.phase === "connecting" && s.login.host === q.host && String(s.login.port) === q.port) next = change(next, s.id, (x) => ({ ...x, question: q }));
  }
  return next;
}

export function withQuestionClosed(view: SshView, requestId: string): SshView {
  let next = view;
  for (const s of view.sessions) {
    if (s.question?.requestId === requestId) next = change(next, s.id, (x) => ({ ...x, question: null }));
  }
  return next;
}

// A paste of more than one line runs as many commands: the person confirms it first.
export function pastedLines(text: string): number {
  const lines = text.replace(/\r\n/g, "\n").replace(/\r/g, "\n").replace(/\n$/, "").split("\n");
  return lines.length;
}

export function needsPasteConfirm(text: string): boolean {
  return /[\r\n]/.test(text);
}

// Recent connections, newest first, without secrets; the same server and user once.
export const RECENT_MAX = 8;

export function withRecent(list: readonly Login[], login: Login): Login[] {
  const same = (a: Login) => a.host === login.host && a.port === login.port && a.username === login.username;
  return [login, ...list.filter((l) => !same(l))].slice(0, RECENT_MAX);
}

export function recentOf(stored: string | null): Login[] {
  if (!stored) return [];
  try {
    const value: unknown = JSON.parse(stored);
    if (!Array.isArray(value)) return [];
    const out: Login[] = [];
    for (const v of value) {
      if (!v || typeof v !== "object") continue;
      const r = v as Record<string, unknown>;
      const port = r.port;
      if (typeof r.host !== "string" || typeof r.username !== "string" || typeof port !== "number" || !Number.isInteger(port) || port < 1 || port > 65535) continue;
      out.push({ host: r.host, port, username: r.username, auth: r.auth === "key" ? "key" : "password" });
    }
    return out.slice(0, RECENT_MAX);
  } catch {
    return [];
  }
}

// The terminal takes each output event at once and shows it later: above `high` bytes waiting in its
// write queue the session is paused, below `low` it goes on. The native side gives at most one more
// piece after a pause, so the queue stays near `high` whatever the server sends.
export class FlowGate {
  private waiting = 0;
  private paused = false;
  constructor(
    private readonly high: number,
    private readonly low: number,
    private readonly setPaused: (paused: boolean) => void,
  ) {}

  // `n` bytes went into the terminal's write queue.
  wrote(n: number): void {
    this.waiting += n;
    if (!this.paused && this.waiting > this.high) {
      this.paused = true;
      this.setPaused(true);
    }
  }

  // The terminal has parsed `n` of them.
  shown(n: number): void {
    this.waiting = Math.max(0, this.waiting - n);
    if (this.paused && this.waiting < this.low) {
      this.paused = false;
      this.setPaused(false);
    }
  }

  get queued(): number {
    return this.waiting;
  }

  get holding(): boolean {
    return this.paused;
  }
}

// A session id of the page's own: unique in this run.
let serial = 0;
export function newSessionId(prefix: string): string {
  serial += 1;
  return `${prefix}-${Date.now().toString(36)}-${serial}`;
}
