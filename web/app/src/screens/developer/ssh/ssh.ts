// The terminals' store: the sessions and their phases (model.ts), one emulator per session, the
// secrets of a session kept in memory only while its tab is open (for a reconnect), and the events of
// the back end: "ssh://output", "ssh://closed" and the server-key question of the confirmation broker.
import { call, on } from "../../../core/bridge";
import { shownError } from "../../../core/errors";
import { t } from "../../../core/i18n";
import { Store } from "../../../core/store";
import {
  hostKeyQuestionOf,
  initialSsh,
  needsPasteConfirm,
  newSessionId,
  recentOf,
  titleOf,
  withClosedEvent,
  withClosing,
  withConnected,
  withConnectFailed,
  withNewSession,
  withoutSession,
  withQuestion,
  withQuestionClosed,
  withReconnect,
  withRecent,
  type Login,
  type SshView,
} from "./model";
import { TerminalHandle, type Renderer } from "./terminal";
import { TEXTS } from "./texts";

export const sshStore = new Store<SshView>(initialSsh);

// What a terminal shows beside its emulator, changed by the emulator's own events.
export interface TerminalFacts {
  readonly renderer: Renderer | null;
  readonly webglLost: boolean;
  readonly holding: boolean;
  readonly notice: string | null;
  readonly inputError: string | null;
  readonly search: { readonly index: number; readonly count: number } | null;
  readonly paste: string | null; // text waiting for the person's confirmation
  readonly link: string | null;
}

const noFacts: TerminalFacts = { renderer: null, webglLost: false, holding: false, notice: null, inputError: null, search: null, paste: null, link: null };
export const factsStore = new Store<Readonly<Record<string, TerminalFacts>>>({});

function setFacts(id: string, change: Partial<TerminalFacts>): void {
  factsStore.set((all) => ({ ...all, [id]: { ...(all[id] ?? noFacts), ...change } }));
}

export function factsOf(all: Readonly<Record<string, TerminalFacts>>, id: string): TerminalFacts {
  return all[id] ?? noFacts;
}

// The secrets a connect was given; dropped with the tab.
export interface Secrets {
  readonly password: string | null;
  readonly privateKey: string | null;
}

const handles = new Map<string, TerminalHandle>();
const secrets = new Map<string, Secrets>();

export function handleOf(id: string): TerminalHandle | undefined {
  return handles.get(id);
}

// Input goes out in order, one ssh_write at a time: keys typed while one is on its way join the next.
const writers = new Map<string, { pending: string; busy: boolean }>();

function send(id: string, data: string): void {
  const w = writers.get(id) ?? { pending: "", busy: false };
  writers.set(id, w);
  w.pending += data;
  if (w.busy) return;
  const next = (): void => {
    if (!w.pending) {
      w.busy = false;
      return;
    }
    w.busy = true;
    const chunk = w.pending;
    w.pending = "";
    call("ssh_write", { sessionId: id, data: chunk }).then(
      () => {
        if (factsOf(factsStore.get(), id).inputError) setFacts(id, { inputError: null });
        next();
      },
      (e: unknown) => {
        setFacts(id, { inputError: shownError(e).message });
        next();
      },
    );
  };
  next();
}

function isOpen(id: string): boolean {
  return sshStore.get().sessions.some((s) => s.id === id && s.phase === "open");
}

function makeHandle(id: string): TerminalHandle {
  const handle = new TerminalHandle({
    input: (data) => {
      if (isOpen(id)) send(id, data);
    },
    resize: (cols, rows) => {
      if (isOpen(id)) void call("ssh_resize", { sessionId: id, cols, rows }).catch(() => {});
    },
    hold: (paused) => {
      setFacts(id, { holding: paused });
      void call("ssh_pause_output", { sessionId: id, paused }).catch(() => {});
    },
    link: (uri) => setFacts(id, { link: uri }),
    paste: (text) => pasteInto(id, text),
    selection: (text) => void copySelection(id, text),
    renderer: (now, lost) => setFacts(id, { renderer: now, webglLost: lost }),
    search: (index, count) => setFacts(id, { search: { index, count } }),
  });
  handles.set(id, handle);
  return handle;
}

async function copySelection(id: string, text: string): Promise<void> {
  try {
    await navigator.clipboard.writeText(text);
    setFacts(id, { notice: t(TEXTS.copied) });
  } catch (e) {
    setFacts(id, { notice: t(TEXTS.copyFailed, e instanceof Error ? e.message : String(e)) });
  }
}

export function pasteInto(id: string, text: string): void {
  if (needsPasteConfirm(text)) {
    setFacts(id, { paste: text });
    return;
  }
  handles.get(id)?.term.paste(text);
}

export function answerPaste(id: string, ok: boolean): void {
  const text = factsOf(factsStore.get(), id).paste;
  setFacts(id, { paste: null });
  if (ok && text) handles.get(id)?.term.paste(text);
  handles.get(id)?.focus();
}

export function dismissLink(id: string): void {
  setFacts(id, { link: null });
  handles.get(id)?.focus();
}

// Ctrl+Shift+V, and the paste button: the clipboard's text, through the same confirmation.
export async function pasteClipboard(id: string): Promise<void> {
  try {
    const text = await navigator.clipboard.readText();
    if (text) pasteInto(id, text);
  } catch (e) {
    setFacts(id, { notice: t(TEXTS.copyFailed, e instanceof Error ? e.message : String(e)) });
  }
}

// Recent connections, kept in the page's storage without any secret.
export const RECENT_KEY = "velorn.ssh.recent";

function storedRecent(): string | null {
  try {
    return localStorage.getItem(RECENT_KEY);
  } catch {
    return null;
  }
}

export const recentStore = new Store<readonly Login[]>(recentOf(storedRecent()));

function keepRecent(list: readonly Login[]): void {
  recentStore.set(list);
  try {
    localStorage.setItem(RECENT_KEY, JSON.stringify(list));
  } catch {
    // The list is a convenience: without storage it lasts for this run.
  }
}

export function rememberLogin(login: Login): void {
  keepRecent(withRecent(recentStore.get(), login));
}

export function forgetLogin(login: Login): void {
  keepRecent(recentStore.get().filter((l) => !(l.host === login.host && l.port === login.port && l.username === login.username)));
}

async function connect(id: string): Promise<void> {
  const session = sshStore.get().sessions.find((s) => s.id === id);
  const handle = handles.get(id);
  const secret = secrets.get(id);
  if (!session || !handle || !secret) return;
  const attempt = session.attempt;
  const { cols, rows } = handle.term;
  try {
    await call("ssh_connect", {
      sessionId: id,
      host: session.login.host,
      port: session.login.port,
      username: session.login.username,
      password: secret.password,
      privateKey: secret.privateKey,
      cols,
      rows,
    });
    sshStore.set((v) => withConnected(v, id, attempt));
    rememberLogin(session.login);
    // The terminal may have been fitted while it connected.
    if (handle.term.cols !== cols || handle.term.rows !== rows)
      void call("ssh_resize", { sessionId: id, cols: handle.term.cols, rows: handle.term.rows }).catch(() => {});
    if (handle.holding) void call("ssh_pause_output", { sessionId: id, paused: true }).catch(() => {});
  } catch (e) {
    sshStore.set((v) => withConnectFailed(v, id, attempt, shownError(e)));
  }
}

// A new session in a new tab: its emulator first, so the connect gives the server the size it has.
export function openSession(login: Login, secret: Secrets): string {
  const id = newSessionId("term");
  secrets.set(id, secret);
  makeHandle(id);
  sshStore.set((v) => withNewSession(v, id, login));
  // The tab is drawn (and the emulator fitted) before the connect reads its size.
  requestAnimationFrame(() => void connect(id));
  return id;
}

export function reconnect(id: string): void {
  const session = sshStore.get().sessions.find((s) => s.id === id);
  if (!session) return;
  handles.get(id)?.term.write(`\r\n\x1b[2m— ${t(TEXTS.phaseConnecting)}: ${titleOf(session.login)} —\x1b[0m\r\n`);
  sshStore.set((v) => withReconnect(v, id));
  void connect(id);
}

// Ends the session (or gives up its connect); the tab stays, with its scroll-back.
export async function disconnect(id: string): Promise<void> {
  sshStore.set((v) => withClosing(v, id));
  const s = sshStore.get().sessions.find((x) => x.id === id);
  await call("ssh_close", { sessionId: id });
  // A connect given up answers "cancelled" and sends no ssh://closed.
  if (s?.phase === "connecting") sshStore.set((v) => withConnectFailed(v, id, s.attempt, { message: t(TEXTS.endedByUser), hint: null, code: "cancelled" }));
}

export async function closeTab(id: string): Promise<void> {
  const s = sshStore.get().sessions.find((x) => x.id === id);
  if (s && (s.phase === "open" || s.phase === "connecting")) await call("ssh_close", { sessionId: id }).catch(() => {});
  sshStore.set((v) => withoutSession(v, id));
  handles.get(id)?.dispose();
  handles.delete(id);
  secrets.delete(id);
  writers.delete(id);
  factsStore.set((all) => {
    const next = { ...all };
    delete next[id];
    return next;
  });
}

export function choose(id: string | null): void {
  sshStore.set((v) => (v.active === id ? v : { ...v, active: id }));
}

export function clearNotice(id: string): void {
  setFacts(id, { notice: null });
}

export function startSsh(): void {
  on("ssh://output", (p) => {
    const r = (p ?? {}) as { session_id?: unknown; data?: unknown };
    if (typeof r.session_id !== "string" || !Array.isArray(r.data)) return;
    const handle = handles.get(r.session_id);
    if (handle) handle.write(Uint8Array.from(r.data as number[]));
  });
  on("ssh://closed", (p) => {
    if (typeof p !== "string" || !handles.has(p)) return;
    const before = sshStore.get().sessions.find((s) => s.id === p);
    sshStore.set((v) => withClosedEvent(v, p));
    const after = sshStore.get().sessions.find((s) => s.id === p);
    if (before?.phase === "open" && after?.phase === "closed")
      handles.get(p)?.term.write(`\r\n\x1b[2m— ${t(TEXTS.phaseClosed)} —\x1b[0m\r\n`);
  });
  on("security:confirm", (p) => {
    const q = hostKeyQuestionOf(p);
    if (q) sshStore.set((v) => withQuestion(v, q));
  });
  on("security:confirm-closed", (p) => {
    if (typeof p === "string") sshStore.set((v) => withQuestionClosed(v, p));
  });
}
