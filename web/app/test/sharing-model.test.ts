import assert from "node:assert/strict";
import { test } from "node:test";
import { codeTyped, initialSharing, newCode, peersOf, withoutViewer, withPeers, withShare, withStateEvent, withView, type Viewer } from "../src/screens/sharing/model";
import { peerReader } from "../src/screens/sharing/peer_reader";

test("share codes are ten letters and digits without look-alikes, read back as people type them", () => {
  const code = newCode(new Uint8Array([0, 1, 2, 30, 31, 255, 62, 7, 8, 9, 99]));
  assert.equal(code, "234z2-929ab");
  assert.match(newCode(crypto.getRandomValues(new Uint8Array(10))), /^[2-9a-hjkmnp-z]{5}-[2-9a-hjkmnp-z]{5}$/);
  assert.equal(codeTyped("  ABCDE - fgh23\n"), "abcde-fgh23");
});

test("state events: viewers come and change on the share of their code; a view opens, fails or closes", () => {
  let v = withShare(initialSharing, { code: "c1", target: "tcp://127.0.0.1:9", kind: "tcp", viewers: [] });
  v = withStateEvent(v, { code: "c1", role: "host", connectionId: "b-1", user: "derya", state: "connecting", kind: null });
  v = withStateEvent(v, { code: "c1", role: "host", connectionId: "b-1", user: "derya", state: "connected", kind: "srflx" });
  v = withStateEvent(v, { code: "c1", role: "host", connectionId: "b-2", user: "ali", state: "connected", kind: "relay" });
  assert.deepEqual(v.shares[0].viewers.map((x) => [x.connectionId, x.user, x.state, x.kind]), [["b-1", "derya", "connected", "srflx"], ["b-2", "ali", "connected", "relay"]]);
  // A viewer stays until the list read after the change leaves it out; its route goes with the connection.
  v = withStateEvent(v, { code: "c1", role: "host", connectionId: "b-1", state: "failed", kind: "host" });
  assert.deepEqual(v.shares[0].viewers.map((x) => [x.connectionId, x.state, x.kind]), [["b-1", "failed", null], ["b-2", "connected", "relay"]]);
  // A closing of a viewer the list no longer holds does not bring it back.
  assert.equal(withStateEvent(v, { code: "c1", role: "host", connectionId: "b-9", user: "x", state: "closed" }), v);
  assert.deepEqual(withoutViewer(v, "c1", "b-1").shares[0].viewers.map((x) => x.connectionId), ["b-2"]);
  // Events of a share or view this page does not hold change nothing.
  assert.equal(withStateEvent(v, { code: "other", role: "host", connectionId: "x", state: "connected" }), v);
  assert.equal(withStateEvent(v, { code: "c1", role: "viewer", state: "open", port: 5 }), v);
  assert.equal(withStateEvent(v, null), v);

  const cases: [Record<string, unknown>, string, number | null, string | null][] = [
    [{ state: "open", port: 40001, proto: "tcp" }, "open", 40001, null],
    [{ state: "error", error: "bağlanılamadı" }, "error", null, "bağlanılamadı"],
    [{ state: "timeout" }, "error", null, "timeout"],
    [{ state: "closed", reason: "Oturum kapatıldı" }, "closed", null, "Oturum kapatıldı"],
    [{ state: "checking" }, "connecting", null, null],
  ];
  for (const [event, state, port, detail] of cases) {
    const w = withStateEvent(withView(v, { code: "k", kind: "tcp", state: "connecting", port: null, detail: null }), { code: "k", role: "viewer", ...event });
    const got = w.views.find((x) => x.code === "k")!;
    assert.deepEqual([got.state, got.port, got.detail], [state, port, detail], JSON.stringify(event));
  }
});

test("the sharing side's list replaces the viewers of its share; a failed read keeps them beside its error", () => {
  const answer = [
    { connection_id: "b-1", user: "derya", state: "connected", kind: "host" },
    { connection_id: "b-2", user: "", state: "new", kind: null },
    { user: "no id", state: "connected", kind: "host" },
    "not an entry",
  ];
  const viewers = peersOf(answer)!;
  assert.deepEqual(viewers, [
    { connectionId: "b-1", user: "derya", state: "connected", kind: "host" },
    { connectionId: "b-2", user: "", state: "new", kind: null },
  ]);
  assert.equal(peersOf({ connection_id: "b-1" }), null);
  assert.deepEqual(peersOf([]), []);

  let v = withShare(initialSharing, { code: "c1", target: "t", kind: "http", viewers: [] });
  v = withPeers(v, "c1", viewers);
  assert.deepEqual(v.shares[0].viewers, viewers);
  const error = { message: "forbidden", hint: null, code: "forbidden" };
  v = withPeers(v, "c1", null, error);
  assert.deepEqual([v.shares[0].viewers, v.shares[0].peersError], [viewers, error]);
  assert.equal(withPeers(v, "other", []), v);
});

// A read whose answer the test gives when it wants.
function pending() {
  const calls: { code: string; answer(value: unknown): void; fail(e: unknown): void }[] = [];
  const read = (code: string) => new Promise<unknown>((answer, fail) => calls.push({ code, answer, fail }));
  return { calls, read };
}

test("viewer reads: one at a time per share, a change during one reads again and only the newer answer shows", async () => {
  const { calls, read } = pending();
  const shown: [string, string[] | null, string | null][] = [];
  const readPeers = peerReader(read, (code, viewers: Viewer[] | null, error) => shown.push([code, viewers && viewers.map((x) => x.connectionId), error && error.message]));
  const entry = (id: string) => ({ connection_id: id, user: "", state: "connected", kind: null });

  const first = readPeers("c1");
  const other = readPeers("c2");
  readPeers("c1");
  readPeers("c1");
  assert.deepEqual(calls.map((c) => c.code), ["c1", "c2"]);
  calls[0].answer([entry("old")]);
  await new Promise((r) => setImmediate(r));
  // The answer begun before the changes is not shown; one more read of c1 follows.
  assert.deepEqual(shown, []);
  assert.deepEqual(calls.map((c) => c.code), ["c1", "c2", "c1"]);
  calls[2].answer([entry("new")]);
  await first;
  calls[1].fail(new Error("broken"));
  await other;
  assert.deepEqual(shown, [["c1", ["new"], null], ["c2", null, "broken"]]);

  // Done, the next change reads afresh; an answer that is not a list is an error of its own.
  const again = readPeers("c1");
  assert.equal(calls.length, 4);
  calls[3].answer({ not: "a list" });
  await again;
  assert.deepEqual(shown[2], ["c1", null, "İzleyenler okunamadı."]);
});
