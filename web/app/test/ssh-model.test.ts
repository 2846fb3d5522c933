import assert from "node:assert/strict";
import { test } from "node:test";
import {
  FlowGate,
  hostKeyQuestionOf,
  initialSsh,
  needsPasteConfirm,
  pastedLines,
  recentOf,
  RECENT_MAX,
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
} from "../src/screens/developer/ssh/model";

const login = (host: string, port = 22, username = "ayse"): Login => ({ host, port, username, auth: "password" });
const failure = { message: "Kimlik doğrulama başarısız", hint: null, code: null };

test("a server's title: IPv6 in brackets, the port only when it is not 22", () => {
  assert.equal(titleOf(login("example.test")), "ayse@example.test");
  assert.equal(titleOf(login("example.test", 2222)), "ayse@example.test:2222");
  assert.equal(titleOf(login("::1", 2222)), "ayse@[::1]:2222");
});

test("a session's phases: the answer of a replaced connect and ends of a session not open are dropped", () => {
  let v: SshView = withNewSession(initialSsh, "a", login("h"));
  assert.deepEqual([v.active, v.sessions[0].phase, v.sessions[0].attempt], ["a", "connecting", 1]);
  // ssh://closed of a connect under way (a connect given up sends none) changes nothing.
  assert.equal(withClosedEvent(v, "a"), v);
  v = withReconnect(v, "a");
  assert.equal(v.sessions[0].attempt, 2);
  assert.equal(withConnected(v, "a", 1), v, "the first attempt's answer comes late");
  assert.equal(withConnectFailed(v, "a", 1, failure), v);
  v = withConnected(v, "a", 2);
  assert.equal(v.sessions[0].phase, "open");
  assert.equal(withConnectFailed(v, "a", 2, failure), v, "an open session does not fail by a late answer");
  assert.equal(withConnected(v, "nobody", 2), v);
});

test("a session ended by the person or by the server says which", () => {
  const open = withConnected(withNewSession(initialSsh, "a", login("h")), "a", 1);
  const cases: [boolean, string][] = [
    [true, "user"],
    [false, "server"],
  ];
  for (const [closing, reason] of cases) {
    const v = withClosedEvent(closing ? withClosing(open, "a") : open, "a");
    assert.deepEqual([v.sessions[0].phase, v.sessions[0].ended, v.sessions[0].closing], ["closed", reason, false]);
  }
  // A reconnect after the end starts clean.
  const again = withReconnect(withClosedEvent(open, "a"), "a");
  assert.deepEqual([again.sessions[0].phase, again.sessions[0].ended, again.sessions[0].error], ["connecting", null, null]);
});

test("closing a tab chooses its neighbour, the last one leaves none", () => {
  let v = initialSsh;
  for (const id of ["a", "b", "c"]) v = withNewSession(v, id, login(id));
  const cases: [string, string, string | null][] = [
    ["b", "b", "c"], // the active middle tab: the one after it
    ["c", "c", "b"], // the active last tab: the one before it
    ["a", "c", "c"], // another tab: the active one stays
  ];
  for (const [closed, active, next] of cases) {
    const w = withoutSession({ ...v, active }, closed);
    assert.equal(w.sessions.length, 2);
    assert.equal(w.active, next, `${closed} closed while ${active} was shown`);
  }
  assert.equal(withoutSession(withNewSession(initialSsh, "a", login("a")), "a").active, null);
  assert.equal(withoutSession(v, "nobody"), v);
});

test("a server-key question reaches every session connecting to that host and port, and leaves with its end", () => {
  const asked = {
    id: "q1",
    kind: "ssh_host_key",
    expiresAt: 5000,
    data: { host: "h", port: 2222, keyType: "ssh-ed25519", fingerprint: "SHA256:abc", previous: "" },
  };
  const q = hostKeyQuestionOf(asked);
  assert.deepEqual(q, { requestId: "q1", host: "h", port: "2222", keyType: "ssh-ed25519", fingerprint: "SHA256:abc", previous: null, expiresAt: 5000 });
  assert.equal(hostKeyQuestionOf({ ...asked, kind: "agent_job" }), null);
  assert.equal(hostKeyQuestionOf({ ...asked, data: null }), null);
  assert.equal(hostKeyQuestionOf("q1"), null);
  assert.equal(hostKeyQuestionOf({ ...asked, data: { ...asked.data, previous: "SHA256:old" } })?.previous, "SHA256:old");

  let v = withNewSession(initialSsh, "a", login("h", 2222));
  v = withNewSession(v, "b", login("h", 2222, "other"));
  v = withNewSession(v, "c", login("h", 22));
  v = withNewSession(v, "d", login("h", 2222));
  v = withConnected(v, "d", 1); // already signed in: not asked
  v = withQuestion(v, q!);
  assert.deepEqual(
    v.sessions.map((s) => s.question?.requestId ?? null),
    ["q1", "q1", null, null],
  );
  v = withQuestionClosed(v, "q1");
  assert.ok(v.sessions.every((s) => s.question === null));
});

test("pastes of more than one line are confirmed, and their lines counted", () => {
  const cases: [string, boolean, number][] = [
    ["ls -l", false, 1],
    ["ls -l\n", true, 1],
    ["a\r\nb\r\n", true, 2],
    ["a\rb", true, 2],
    ["a\n\nb", true, 3],
  ];
  for (const [text, confirm, lines] of cases) {
    assert.equal(needsPasteConfirm(text), confirm, JSON.stringify(text));
    assert.equal(pastedLines(text), lines, JSON.stringify(text));
  }
});

test("recent connections: newest first, one per server and user, bounded, bad storage read as nothing", () => {
  let list: Login[] = [];
  for (let i = 0; i < RECENT_MAX + 3; i++) list = withRecent(list, login(`h${i}`));
  assert.equal(list.length, RECENT_MAX);
  assert.equal(list[0].host, `h${RECENT_MAX + 2}`);
  list = withRecent(list, { ...login(`h${RECENT_MAX}`), auth: "key" });
  assert.equal(list.filter((l) => l.host === `h${RECENT_MAX}`).length, 1);
  assert.deepEqual(list[0], { ...login(`h${RECENT_MAX}`), auth: "key" });
  assert.deepEqual(recentOf(JSON.stringify(list)), list);

  const stored = JSON.stringify([
    { host: "ok", port: 22, username: "u", auth: "key", password: "never kept" },
    { host: "bad-port", port: 70000, username: "u" },
    { host: "fraction", port: 22.5, username: "u" },
    { host: 5, port: 22, username: "u" },
    null,
    { host: "odd-auth", port: 2, username: "u", auth: "magic" },
  ]);
  assert.deepEqual(recentOf(stored), [
    { host: "ok", port: 22, username: "u", auth: "key" },
    { host: "odd-auth", port: 2, username: "u", auth: "password" },
  ]);
  for (const bad of [null, "", "{", "{}", "42"]) assert.deepEqual(recentOf(bad), [], String(bad));
});

test("the flow gate holds the session above its high mark and lets it go on below its low one, once each", () => {
  const said: boolean[] = [];
  const gate = new FlowGate(100, 40, (p) => said.push(p));
  gate.wrote(60);
  gate.wrote(40);
  assert.deepEqual([said, gate.holding], [[], false], "at the mark, not above it");
  gate.wrote(1);
  gate.wrote(500);
  assert.deepEqual([said, gate.holding, gate.queued], [[true], true, 601]);
  gate.shown(500);
  assert.deepEqual(said, [true], "still above the low mark");
  gate.shown(70);
  assert.deepEqual([said, gate.holding, gate.queued], [[true, false], false, 31]);
  gate.shown(1000);
  assert.equal(gate.queued, 0, "never below nothing");
  assert.deepEqual(said, [true, false]);
});
