import assert from "node:assert/strict";
import { test } from "node:test";
import { backoffMs, BACKOFF_MAX_MS } from "../src/hub/backoff";
import { HubConnection, PING_EVERY_MS, PONG_WAIT_MS, type HubDeps, type HubSocket, type HubStatus } from "../src/hub/connection";
import { hubUrl, readServerMessage, type Credential } from "../src/hub/protocol";
import { routeOf, type Route } from "../src/hub/routes";

test("each hub event goes to its command with the arguments that command reads", () => {
  const cases: [string, unknown, Route | null][] = [
    ["LinkSignal", { sessionId: "s1" }, { command: "link_signal_in", args: { msg: { event: "LinkSignal", payload: { sessionId: "s1" } } }, ordered: true }],
    ["LinkSessionRequest", null, { command: "link_signal_in", args: { msg: { event: "LinkSessionRequest", payload: null } }, ordered: true }],
    ["LinkUnattendedConnected", {}, { command: "link_signal_in", args: { msg: { event: "LinkUnattendedConnected", payload: {} } }, ordered: true }],
    ["KvmSessionRequest", { sessionId: "k" }, { command: "kvm_signal_in", args: { kind: "KvmSessionRequest", payload: { sessionId: "k" } }, ordered: true }],
    ["program-remote:command", { id: 7 }, { command: "program_remote_command", args: { cmd: { id: 7 } }, ordered: false }],
    ["program-remote:command", "x", null],
    ["program-remote:app-data", { clientId: "c", key: "k" }, { command: "program_app_data_changed", args: { ev: { clientId: "c", key: "k" } }, ordered: false }],
    ["GrantsChanged", { any: 1 }, { command: "grants_hub_in", args: {}, ordered: false }],
    ["ClipItem", { id: 3 }, { command: "clip_received", args: { item: { id: 3 } }, ordered: true }],
    ["ClipItem", [1], null],
    ["P2pSignal", { code: "c1", from: "b-1", fromUser: "ayse", payload: { t: "offer" } }, { command: "p2p_signal_in", args: { code: "c1", from: "b-1", fromUser: "ayse", payload: { t: "offer" } }, ordered: true }],
    ["P2pSignal", { code: "c1" }, { command: "p2p_signal_in", args: { code: "c1", payload: null }, ordered: true }],
    ["P2pSignal", { from: "b-1" }, null],
    ["AgentJob", { jobId: "j" }, { command: "agent_run_job", args: { job: { jobId: "j" } }, ordered: false }],
    ["SomethingElse", {}, null],
    ["linksignal", {}, null],
  ];
  for (const [event, payload, want] of cases) assert.deepEqual(routeOf(event, payload), want, event);
});

test("the pause before a connect doubles from half a second to half a minute, drawn in its upper half", () => {
  const steps = [500, 1000, 2000, 4000, 8000, 16000, 30000, 30000];
  steps.forEach((step, failures) => {
    assert.equal(backoffMs(failures, 0), step / 2, `failures ${failures}, low`);
    assert.equal(backoffMs(failures, 1), step, `failures ${failures}, high`);
  });
  assert.equal(backoffMs(1000, 1), BACKOFF_MAX_MS);
  assert.equal(backoffMs(-3, 1), 500);
  assert.equal(backoffMs(0, 7), 500);
});

test("only well-formed service messages are read; the hub's address is the service's host over wss", () => {
  assert.deepEqual(readServerMessage('{"type":"event","seq":3,"event":"LinkSignal","payload":{"a":1}}'), { type: "event", seq: 3, event: "LinkSignal", payload: { a: 1 } });
  assert.deepEqual(readServerMessage('{"type":"welcome","deviceId":4101,"after":0,"epoch":"e1"}'), { type: "welcome", deviceId: 4101, after: 0, epoch: "e1" });
  for (const bad of ["", "nope", "[]", "null", '{"type":"event","seq":0,"event":"x"}', '{"type":"event","seq":1.5,"event":"x"}', '{"type":"event","seq":2,"event":""}', '{"type":"welcome","deviceId":"4101","after":0}', '{"type":"other"}', 42])
    assert.equal(readServerMessage(bad), null, String(bad));
  assert.equal(hubUrl("https://api.velorn.test:8443"), "wss://api.velorn.test:8443/api/hub");
  assert.equal(hubUrl("https://api.velorn.test/"), "wss://api.velorn.test/api/hub");
  assert.equal(hubUrl("http://api.velorn.test"), null);
  assert.equal(hubUrl("not a url"), null);
});

// --- the connection against a scripted service ------------------------------------------------------

class FakeSocket implements HubSocket {
  readyState = 0;
  onopen: ((ev: unknown) => void) | null = null;
  onmessage: ((ev: { data: unknown }) => void) | null = null;
  onclose: ((ev: { code: number; reason: string }) => void) | null = null;
  onerror: ((ev: unknown) => void) | null = null;
  sent: unknown[] = [];
  closedWith: [number | undefined, string | undefined] | null = null;
  send(text: string): void {
    this.sent.push(JSON.parse(text));
  }
  close(code?: number, reason?: string): void {
    this.closedWith = [code, reason];
    this.readyState = 3;
  }
  open(): void {
    this.readyState = 1;
    this.onopen?.({});
  }
  message(body: unknown): void {
    this.onmessage?.({ data: typeof body === "string" ? body : JSON.stringify(body) });
  }
  lose(code: number, reason = ""): void {
    this.readyState = 3;
    this.onclose?.({ code, reason });
  }
}

class FakeTimers {
  now = 0;
  private next = 1;
  private due = new Map<number, { at: number; fn: () => void }>();
  set(fn: () => void, ms: number): unknown {
    const id = this.next++;
    this.due.set(id, { at: this.now + ms, fn });
    return id;
  }
  clear(id: unknown): void {
    this.due.delete(id as number);
  }
  pending(): number[] {
    return [...this.due.values()].map((d) => d.at - this.now).sort((a, b) => a - b);
  }
  advance(ms: number): void {
    const until = this.now + ms;
    for (;;) {
      const first = [...this.due.entries()].sort((a, b) => a[1].at - b[1].at)[0];
      if (!first || first[1].at > until) break;
      this.due.delete(first[0]);
      this.now = first[1].at;
      first[1].fn();
    }
    this.now = until;
  }
}

const flush = () => new Promise<void>((r) => setImmediate(r));

function rig(credentials: (Credential | null | Error)[], run: (r: Route) => Promise<unknown> = async () => null) {
  const sockets: FakeSocket[] = [];
  const statuses: HubStatus[] = [];
  const runs: Route[] = [];
  const logs: string[] = [];
  let readies = 0;
  const timers = new FakeTimers();
  let asked = 0;
  const deps: HubDeps = {
    url: "wss://api.velorn.test:1/api/hub",
    credential: async () => {
      const c = credentials[Math.min(asked++, credentials.length - 1)];
      if (c instanceof Error) throw c;
      return c;
    },
    socket: () => {
      const s = new FakeSocket();
      sockets.push(s);
      return s;
    },
    route: routeOf,
    run: (r) => {
      runs.push(r);
      return run(r);
    },
    ready: () => readies++,
    status: (s) => statuses.push(s),
    log: (t) => logs.push(t),
    timers,
    random: () => 1,
  };
  return { hub: new HubConnection(deps), sockets, statuses, runs, logs, timers, readies: () => readies, asked: () => asked };
}

const cred = (n: number, kind: "ticket" | "legacy" = "ticket"): Credential => ({ deviceId: 4101, credential: `t${n}`, kind });
const acks = (s: FakeSocket) => s.sent.filter((m) => (m as { type: string }).type === "ack");

test("a connect says hello with a fresh credential, and each event reaches its command once, acknowledged with its outcome", async () => {
  const r = rig([cred(1)], async (route) => {
    if (route.command === "kvm_signal_in") throw new Error("bad_kind");
    return null;
  });
  r.hub.start();
  await flush();
  const s = r.sockets[0]!;
  s.open();
  await flush();
  assert.deepEqual(s.sent, [{ type: "hello", deviceId: 4101, kind: "ticket", credential: "t1", after: 0, epoch: "" }]);
  s.message({ type: "welcome", deviceId: 4101, after: 0, epoch: "e1" });
  assert.equal(r.statuses.at(-1)!.phase, "connected");
  assert.equal(r.readies(), 1);
  s.message({ type: "event", seq: 1, event: "LinkSessionRequest", payload: { sessionId: "s" } });
  s.message({ type: "event", seq: 2, event: "KvmSessionRequest", payload: {} });
  s.message({ type: "event", seq: 2, event: "KvmSessionRequest", payload: {} }); // sent again: not run again
  s.message({ type: "event", seq: 3, event: "Nope", payload: {} });
  s.message("{not json");
  s.message({ type: "event", seq: "4" });
  await flush();
  assert.deepEqual(r.runs.map((x) => x.command), ["link_signal_in", "kvm_signal_in"]);
  assert.deepEqual(acks(s), [
    { type: "ack", seq: 2, ok: true, duplicate: true },
    { type: "ack", seq: 3, ok: false, error: "unknown_event" },
    { type: "ack", seq: 1, ok: true, value: null },
    { type: "ack", seq: 2, ok: false, error: "bad_kind" },
  ]);
  assert.equal(r.logs.filter((l) => l.includes("anlaşılmayan")).length, 2);
  assert.ok(r.logs.some((l) => l.includes("Nope")));
});

test("ordered events wait for the one before; a long remote command does not hold them up", async () => {
  const release: (() => void)[] = [];
  let signals = 0;
  const held = (route: Route) => route.command === "program_remote_command" || (route.command === "link_signal_in" && signals++ === 0);
  const r = rig([cred(1)], (route) => (held(route) ? new Promise((ok) => release.push(() => ok(null))) : Promise.resolve(null)));
  r.hub.start();
  await flush();
  const s = r.sockets[0]!;
  s.open();
  await flush();
  s.message({ type: "welcome", deviceId: 4101, after: 0, epoch: "e1" });
  s.message({ type: "event", seq: 1, event: "program-remote:command", payload: { id: 1 } });
  s.message({ type: "event", seq: 2, event: "LinkSignal", payload: { n: 1 } });
  s.message({ type: "event", seq: 3, event: "LinkSignal", payload: { n: 2 } });
  await flush();
  // The remote command and the first signal run; the second signal waits for the first.
  assert.deepEqual(r.runs.map((x) => x.command), ["program_remote_command", "link_signal_in"]);
  release[1]!();
  await flush();
  assert.equal(r.runs.length, 3);
  assert.deepEqual(acks(s).map((a) => (a as { seq: number }).seq), [2, 3]);
  release[0]!();
  await flush();
  assert.deepEqual(acks(s).map((a) => (a as { seq: number }).seq), [2, 3, 1]);
});

test("a lost connection comes back after a growing pause with a new credential, from the last event it took", async () => {
  const r = rig([cred(1), cred(2), cred(3), cred(4), cred(5)]);
  r.hub.start();
  await flush();
  r.sockets[0]!.open();
  await flush();
  r.sockets[0]!.message({ type: "welcome", deviceId: 4101, after: 4, epoch: "e1" });
  r.sockets[0]!.message({ type: "event", seq: 5, event: "LinkCapsNudge", payload: {} });
  await flush();
  r.hub.sendSignal("s1", { t: "offer" }); // while up: at once
  r.sockets[0]!.lose(1006);
  assert.deepEqual(r.statuses.at(-1), { phase: "reconnecting", reason: "offline", detail: null, retryInMs: 500 });
  r.hub.sendSignal("s1", { t: "candidate" }); // while away: kept for later
  r.timers.advance(499);
  await flush();
  assert.equal(r.sockets.length, 1);
  r.timers.advance(1);
  await flush();
  assert.equal(r.sockets.length, 2);
  r.sockets[1]!.lose(1006); // never opened: the next pause is longer
  assert.equal(r.statuses.at(-1)!.retryInMs, 1000);
  r.timers.advance(1000);
  await flush();
  const s = r.sockets[2]!;
  s.open();
  await flush();
  // The socket that never opened asked for no credential.
  assert.equal(r.asked(), 2);
  assert.deepEqual(s.sent[0], { type: "hello", deviceId: 4101, kind: "ticket", credential: "t2", after: 5, epoch: "e1" });
  s.message({ type: "welcome", deviceId: 4101, after: 5, epoch: "e1" });
  assert.deepEqual(s.sent.slice(1), [{ type: "signal", sessionId: "s1", payload: { t: "candidate" } }]);
  assert.deepEqual(r.sockets[0]!.sent.filter((m) => (m as { type: string }).type === "signal"), [{ type: "signal", sessionId: "s1", payload: { t: "offer" } }]);
  // Up again: the pause starts from the beginning after the next loss.
  s.lose(1012, "service restart");
  assert.deepEqual(r.statuses.at(-1), { phase: "reconnecting", reason: "closed", detail: "service restart", retryInMs: 500 });
  // A service that lost its queues (another epoch) numbers from the start again: seq 1 is new.
  r.timers.advance(500);
  await flush();
  const again = r.sockets[3]!;
  again.open();
  await flush();
  assert.deepEqual(again.sent[0], { type: "hello", deviceId: 4101, kind: "ticket", credential: "t3", after: 5, epoch: "e1" });
  again.message({ type: "welcome", deviceId: 4101, after: 0, epoch: "e2" });
  again.message({ type: "event", seq: 1, event: "LinkCapsNudge", payload: { n: 2 } });
  await flush();
  assert.deepEqual(acks(again), [{ type: "ack", seq: 1, ok: true, value: null }]);
  // Within that epoch, a welcome that starts further back replays nothing this page already ran.
  again.lose(1006);
  r.timers.advance(500);
  await flush();
  const fourth = r.sockets[4]!;
  fourth.open();
  await flush();
  fourth.message({ type: "welcome", deviceId: 4101, after: 0, epoch: "e2" });
  fourth.message({ type: "event", seq: 1, event: "LinkCapsNudge", payload: { n: 2 } });
  await flush();
  assert.deepEqual(acks(fourth), [{ type: "ack", seq: 1, ok: true, duplicate: true }]);
});

test("a refused credential, one that cannot be had and a silent service each show their reason and are tried again", async () => {
  const r = rig([cred(1), new Error("hub_ticket_unavailable"), cred(3)]);
  r.hub.start();
  await flush();
  r.sockets[0]!.open();
  await flush();
  r.sockets[0]!.lose(4401, "unauthorized");
  assert.equal(r.statuses.at(-1)!.reason, "refused");
  r.timers.advance(500);
  await flush();
  r.sockets[1]!.open();
  await flush();
  assert.deepEqual(r.sockets[1]!.closedWith, [4000, "credential"]);
  assert.deepEqual(r.statuses.at(-1), { phase: "reconnecting", reason: "credential", detail: "hub_ticket_unavailable", retryInMs: 1000 });
  r.timers.advance(1000);
  await flush();
  const s = r.sockets[2]!;
  s.open();
  await flush();
  s.message({ type: "welcome", deviceId: 4101, after: 0, epoch: "e1" });
  r.timers.advance(PING_EVERY_MS);
  assert.deepEqual(s.sent.at(-1), { type: "ping" });
  s.message({ type: "pong" });
  r.timers.advance(PING_EVERY_MS);
  r.timers.advance(PONG_WAIT_MS);
  assert.deepEqual(s.closedWith, [4000, "silent"]);
  assert.equal(r.statuses.at(-1)!.reason, "silent");
  assert.equal(r.asked(), 3);
});

test("no welcome within its wait gives the socket up; stop closes it, forgets the events taken and stays off", async () => {
  const r = rig([cred(1), cred(2), null]);
  r.hub.start();
  await flush();
  r.sockets[0]!.open();
  await flush();
  r.timers.advance(10_000);
  assert.deepEqual(r.sockets[0]!.closedWith, [4000, "offline"]);
  r.timers.advance(500);
  await flush();
  const s = r.sockets[1]!;
  s.open();
  await flush();
  s.message({ type: "welcome", deviceId: 4101, after: 0, epoch: "e1" });
  s.message({ type: "event", seq: 9, event: "LinkCapsNudge", payload: {} });
  r.hub.stop();
  assert.deepEqual(s.closedWith, [1000, "signed out"]);
  assert.equal(r.statuses.at(-1)!.phase, "off");
  assert.deepEqual(r.timers.pending(), []);
  s.lose(1000);
  assert.equal(r.statuses.at(-1)!.phase, "off");
  // Started again with nobody signed in: the socket is closed once the credential says so, and it stays off.
  r.hub.start();
  await flush();
  r.sockets[2]!.open();
  await flush();
  assert.deepEqual(r.sockets[2]!.closedWith, [1000, "signed out"]);
  assert.equal(r.statuses.at(-1)!.phase, "off");
  assert.deepEqual(r.timers.pending(), []);
  assert.equal(r.sockets.length, 3);
});
