// The hub connection: one WebSocket to the service at a time, made again after every loss with a fresh
// credential and a growing pause. Every event the service pushes is numbered; the connection hands each
// one to its command once (a number seen before is only acknowledged again), acknowledges it with the
// command's outcome, and on every new connection tells the service the last number it took, so what
// was queued meanwhile comes next and nothing comes twice. Its own outgoing signals wait while it is
// away and leave once it is back.
import { backoffMs } from "./backoff";
import {
  CLOSE_BAD_HELLO,
  CLOSE_REPLACED,
  CLOSE_UNAUTHORIZED,
  readServerMessage,
  type Credential,
} from "./protocol";
import type { Route } from "./routes";

export type HubPhase = "off" | "connecting" | "connected" | "reconnecting";
// Why the connection is not up: no answer or a lost line, the credential refused or not to be had, the
// service closed it, it fell silent, or another connection of this device took its place.
export type HubReason = "offline" | "refused" | "credential" | "closed" | "silent" | "replaced";

export interface HubStatus {
  readonly phase: HubPhase;
  readonly reason: HubReason | null;
  readonly detail: string | null;
  readonly retryInMs: number | null;
}

export const HUB_OFF: HubStatus = { phase: "off", reason: null, detail: null, retryInMs: null };

// The WebSocket as the connection uses it (the engine's own fits).
export interface HubSocket {
  readonly readyState: number;
  onopen: ((ev: unknown) => void) | null;
  onmessage: ((ev: { data: unknown }) => void) | null;
  onclose: ((ev: { code: number; reason: string }) => void) | null;
  onerror: ((ev: unknown) => void) | null;
  send(text: string): void;
  close(code?: number, reason?: string): void;
}

export interface Timers {
  set(fn: () => void, ms: number): unknown;
  clear(id: unknown): void;
}

export interface HubDeps {
  readonly url: string;
  // A new credential for every connect; null when nobody is signed in on this computer.
  credential(): Promise<Credential | null>;
  socket(url: string): HubSocket;
  route(event: string, payload: unknown): Route | null;
  run(route: Route): Promise<unknown>;
  ready(): void;
  status(s: HubStatus): void;
  log(text: string): void;
  timers: Timers;
  random(): number;
}

export const HELLO_WAIT_MS = 10_000;
export const PING_EVERY_MS = 25_000;
export const PONG_WAIT_MS = 10_000;
export const MAX_WAITING_SIGNALS = 256;
export const MAX_WAITING_ACKS = 1024;
const MAX_ACK_VALUE = 4096;
const OPEN = 1;

function errorText(e: unknown): string {
  if (e && typeof e === "object" && "detail" in e) {
    const d = (e as { detail: unknown }).detail;
    if (typeof d === "string") return d;
  }
  return e instanceof Error ? e.message : typeof e === "string" ? e : JSON.stringify(e ?? null);
}

export class HubConnection {
  private running = false;
  private socket: HubSocket | null = null;
  private welcomed = false;
  private failures = 0;
  private deviceId: number | null = null;
  private lastSeq = 0;
  private epoch = "";
  private chain: Promise<void> = Promise.resolve();
  private retryTimer: unknown = null;
  private helloTimer: unknown = null;
  private pingTimer: unknown = null;
  private pongTimer: unknown = null;
  private signals: string[] = [];
  private acks: string[] = [];
  private generation = 0;

  constructor(private readonly deps: HubDeps) {}

  start(): void {
    if (this.running) return;
    this.running = true;
    this.failures = 0;
    this.report({ phase: "connecting", reason: null, detail: null, retryInMs: null });
    this.connect();
  }

  // Closes the socket and forgets what it took: the next start may be another device's.
  stop(): void {
    if (!this.running) return;
    this.running = false;
    this.generation++;
    this.clearTimers();
    this.drop(1000, "signed out");
    this.lastSeq = 0;
    this.epoch = "";
    this.deviceId = null;
    this.signals = [];
    this.acks = [];
    this.report(HUB_OFF);
  }

  // A signal of this device's for the session's other device.
  sendSignal(sessionId: string, payload: unknown): void {
    if (!this.running) return;
    const text = JSON.stringify({ type: "signal", sessionId, payload });
    if (this.welcomed && this.socket) {
      this.socket.send(text);
      return;
    }
    if (this.signals.length >= MAX_WAITING_SIGNALS) {
      this.signals.shift();
      this.deps.log("hub: bekleyen sinyal sınırı aşıldı, en eskisi bırakıldı");
    }
    this.signals.push(text);
  }

  private report(s: HubStatus): void {
    this.deps.status(s);
  }

  // The socket first, the credential once it is open: no ticket is asked for while the service cannot
  // be reached, and the one asked for is used at once.
  private connect(): void {
    let socket: HubSocket;
    try {
      socket = this.deps.socket(this.deps.url);
    } catch (e) {
      this.retry("offline", errorText(e));
      return;
    }
    this.socket = socket;
    this.welcomed = false;
    socket.onopen = () => {
      if (this.socket === socket) void this.hello(socket);
    };
    socket.onmessage = (ev) => {
      if (this.socket === socket) this.received(ev.data);
    };
    socket.onerror = () => {};
    socket.onclose = (ev) => {
      if (this.socket !== socket) return;
      this.socket = null;
      this.lost(ev.code, ev.reason);
    };
    this.helloTimer = this.deps.timers.set(() => {
      if (this.socket === socket && !this.welcomed) this.abandon(socket, "offline", "no welcome");
    }, HELLO_WAIT_MS);
  }

  private async hello(socket: HubSocket): Promise<void> {
    let credential: Credential | null;
    try {
      credential = await this.deps.credential();
    } catch (e) {
      if (this.socket === socket) this.abandon(socket, "credential", errorText(e));
      return;
    }
    if (this.socket !== socket) return;
    if (!credential) {
      // Nobody signed in (or this computer is no registered device): nothing to connect for.
      this.running = false;
      this.clearTimers();
      this.drop(1000, "signed out");
      this.report(HUB_OFF);
      return;
    }
    if (this.deviceId !== null && this.deviceId !== credential.deviceId) {
      this.lastSeq = 0;
      this.epoch = "";
    }
    this.deviceId = credential.deviceId;
    socket.send(
      JSON.stringify({
        type: "hello",
        deviceId: credential.deviceId,
        kind: credential.kind,
        credential: credential.credential,
        after: this.lastSeq,
        epoch: this.epoch,
      }),
    );
  }

  private received(data: unknown): void {
    const m = readServerMessage(data);
    if (!m) {
      this.deps.log(`hub: anlaşılmayan ileti yok sayıldı (${String(data).slice(0, 80)})`);
      return;
    }
    switch (m.type) {
      case "welcome":
        this.welcomed = true;
        this.failures = 0;
        // The service says where this connection starts: after what it knows this device took. Within
        // one epoch it never goes back over events this page already ran (they would run twice); a new
        // epoch numbers from the start again.
        this.lastSeq = m.epoch === this.epoch ? Math.max(this.lastSeq, m.after) : m.after;
        this.epoch = m.epoch;
        this.deps.timers.clear(this.helloTimer);
        this.report({ phase: "connected", reason: null, detail: null, retryInMs: null });
        for (const text of this.acks.splice(0)) this.socket?.send(text);
        for (const text of this.signals.splice(0)) this.socket?.send(text);
        this.schedulePing();
        this.deps.ready();
        break;
      case "pong":
        this.deps.timers.clear(this.pongTimer);
        this.pongTimer = null;
        break;
      case "event":
        this.event(m.seq, m.event, m.payload);
        break;
    }
  }

  private event(seq: number, event: string, payload: unknown): void {
    if (seq <= this.lastSeq) {
      this.ack({ type: "ack", seq, ok: true, duplicate: true });
      return;
    }
    this.lastSeq = seq;
    const route = this.deps.route(event, payload);
    if (!route) {
      this.deps.log(`hub: bilinmeyen ya da bozuk olay yok sayıldı: ${event.slice(0, 60)}`);
      this.ack({ type: "ack", seq, ok: false, error: "unknown_event" });
      return;
    }
    const run = async () => {
      try {
        const value = await this.deps.run(route);
        const text = JSON.stringify(value ?? null);
        this.ack(text.length <= MAX_ACK_VALUE ? { type: "ack", seq, ok: true, value: value ?? null } : { type: "ack", seq, ok: true });
      } catch (e) {
        const error = errorText(e);
        this.deps.log(`hub: ${event} → ${route.command}: ${error}`);
        this.ack({ type: "ack", seq, ok: false, error });
      }
    };
    if (route.ordered) this.chain = this.chain.then(run);
    else void run();
  }

  private ack(body: Record<string, unknown>): void {
    if (!this.running) return;
    const text = JSON.stringify(body);
    if (this.welcomed && this.socket && this.socket.readyState === OPEN) {
      this.socket.send(text);
      return;
    }
    if (this.acks.length >= MAX_WAITING_ACKS) this.acks.shift();
    this.acks.push(text);
  }

  private schedulePing(): void {
    this.deps.timers.clear(this.pingTimer);
    this.pingTimer = this.deps.timers.set(() => {
      const socket = this.socket;
      if (!socket || !this.welcomed) return;
      socket.send(JSON.stringify({ type: "ping" }));
      this.pongTimer = this.deps.timers.set(() => {
        if (this.socket === socket) this.abandon(socket, "silent", null);
      }, PONG_WAIT_MS);
      this.schedulePing();
    }, PING_EVERY_MS);
  }

  // Gives a socket up from this side (no welcome, or silence): closed, and a new one made.
  private abandon(socket: HubSocket, reason: HubReason, detail: string | null): void {
    this.socket = null;
    this.welcomed = false;
    try {
      socket.close(4000, reason);
    } catch {
      // already closing
    }
    this.retry(reason, detail);
  }

  private lost(code: number, why: string): void {
    const wasUp = this.welcomed;
    this.welcomed = false;
    if (!this.running) return;
    // 1006 (no close frame) is a lost line; a close the service sent says so.
    let reason: HubReason = code === 1006 || !wasUp ? "offline" : "closed";
    if (code === CLOSE_UNAUTHORIZED || code === CLOSE_BAD_HELLO) reason = "refused";
    else if (code === CLOSE_REPLACED) reason = "replaced";
    this.deps.log(`hub: bağlantı kapandı (${code}${why ? " " + why : ""})`);
    this.retry(reason, why || null);
  }

  private retry(reason: HubReason, detail: string | null): void {
    this.clearTimers();
    if (!this.running) return;
    const wait = backoffMs(this.failures, this.deps.random());
    this.failures++;
    this.report({ phase: "reconnecting", reason, detail, retryInMs: wait });
    const generation = this.generation;
    this.retryTimer = this.deps.timers.set(() => {
      if (generation === this.generation && this.running) this.connect();
    }, wait);
  }

  private drop(code: number, why: string): void {
    const socket = this.socket;
    this.socket = null;
    this.welcomed = false;
    if (socket) {
      try {
        socket.close(code, why);
      } catch {
        // already closing
      }
    }
  }

  private clearTimers(): void {
    for (const t of [this.retryTimer, this.helloTimer, this.pingTimer, this.pongTimer]) if (t !== null) this.deps.timers.clear(t);
    this.retryTimer = this.helloTimer = this.pingTimer = this.pongTimer = null;
  }
}
