import assert from "node:assert/strict";
import { test } from "node:test";
import { codeTyped, initialSharing, newCode, withShare, withStateEvent, withView } from "../src/screens/sharing/model";

test("share codes are ten letters and digits without look-alikes, read back as people type them", () => {
  const code = newCode(new Uint8Array([0, 1, 2, 30, 31, 255, 62, 7, 8, 9, 99]));
  assert.equal(code, "234z2-929ab");
  assert.match(newCode(crypto.getRandomValues(new Uint8Array(10))), /^[2-9a-hjkmnp-z]{5}-[2-9a-hjkmnp-z]{5}$/);
  assert.equal(codeTyped("  ABCDE - fgh23\n"), "abcde-fgh23");
});

test("state events: viewers come and go on the share of their code; a view opens, fails or closes", () => {
  let v = withShare(initialSharing, { code: "c1", target: "tcp://127.0.0.1:9", kind: "tcp", viewers: [] });
  v = withStateEvent(v, { code: "c1", role: "host", connectionId: "b-1", user: "derya", state: "connecting" });
  v = withStateEvent(v, { code: "c1", role: "host", connectionId: "b-1", user: "derya", state: "connected" });
  v = withStateEvent(v, { code: "c1", role: "host", connectionId: "b-2", user: "ali", state: "connected" });
  assert.deepEqual(v.shares[0].viewers.map((x) => [x.connectionId, x.state]), [["b-1", "connected"], ["b-2", "connected"]]);
  v = withStateEvent(v, { code: "c1", role: "host", connectionId: "b-1", state: "closed" });
  assert.deepEqual(v.shares[0].viewers.map((x) => x.connectionId), ["b-2"]);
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
