import assert from "node:assert/strict";
import { test } from "node:test";
import type { KvmSession, KvmStatus } from "../src/screens/devices/kvm/kvm";
import { holderOf, sessionLines } from "../src/screens/devices/kvm/session";
import { copiable, historyWith, HISTORY_MAX, nudgeReason, pngSize, readClipItem, readPastedFiles, withDroid, withHistory, type ClipEntry, type PairState } from "../src/screens/devices/model";

const status = (state: string, sessions: KvmSession[], peer: unknown = null): KvmStatus =>
  ({ supported: true, enabled: true, controllable: true, state, sessions, emergencyKeys: "Ctrl+Alt+Shift+F12", lastError: null, unsupportedReason: null, peer }) as unknown as KvmStatus;
const kvmSession = (deviceId: number, role: KvmSession["role"], state: string): KvmSession => ({ sessionId: `s${deviceId}`, deviceId, name: `D${deviceId}`, role, state, via: "relay", rttMs: null });

test("the session bar says who holds the input and offers each session the move it can take", () => {
  const up = status("armed", [kvmSession(2, "controller", "ready"), kvmSession(3, "controller", "connecting"), kvmSession(4, "target", "controlled")]);
  assert.deepEqual(holderOf(up), { kind: "here" });
  assert.deepEqual(sessionLines(up).map((l) => [l.session.deviceId, l.move]), [[2, "enter"], [3, "wait"], [4, "none"]]);
  // In device 2: the holder is named from the status's peer, and the other ready session can take over.
  const inside = status("remote", [kvmSession(2, "controller", "remote"), kvmSession(5, "controller", "ready")], { deviceId: 2, name: "Ofis", platform: "linux" });
  assert.deepEqual(holderOf(inside), { kind: "peer", deviceId: 2, name: "Ofis" });
  assert.deepEqual(sessionLines(inside).map((l) => l.move), ["inside", "enter"]);
  // Without a peer record the session in state remote names it.
  assert.deepEqual(holderOf(status("remote", [kvmSession(7, "controller", "remote")])), { kind: "peer", deviceId: 7, name: "D7" });
  // While another computer drives this one, control is not moved from here.
  const driven = status("controlled", [kvmSession(4, "target", "controlled"), kvmSession(2, "controller", "ready")], { deviceId: 4, name: "Laptop", platform: "linux" });
  assert.deepEqual(holderOf(driven), { kind: "controlled", deviceId: 4, name: "Laptop" });
  assert.deepEqual(sessionLines(driven).map((l) => l.move), ["none", "none"]);
});

test("a nudge is offered only where the fix is the peer's, with a reason the service takes", () => {
  const remote = (cap: unknown): PairState => ({ state: "blocked", side: "remote", deviceName: "B", cap }) as PairState;
  const cases: [PairState, string | null][] = [
    [{ state: "needs_consent", side: "remote" }, "needs_consent"],
    [{ state: "needs_consent", side: "local" }, null],
    [remote({ state: "needs_permission", reason: { code: "screen_capture_denied", params: {} }, fix: { kind: "open_settings" } }), "screen_capture_denied"],
    [remote({ state: "unsupported", reason: { code: "no_encoder", params: {} }, fix: { kind: "install_package", name: "x" } }), "no_encoder"],
    [remote({ state: "unsupported", reason: { code: "no_encoder", params: {} }, fix: null }), null],
    [remote({ state: "needs_permission", reason: { code: "bad-code ü", params: {} }, fix: { kind: "docs" } }), "needs_permission"],
    [remote({ state: "needs_permission", reason: { code: "x".repeat(65), params: {} }, fix: { kind: "docs" } }), "needs_permission"],
    [remote({ state: "disabled", by: "user" }), "disabled"],
    [remote({ state: "disabled", by: "policy" }), null],
    [remote({ state: "checking" }), null],
    [{ state: "blocked", side: "local", deviceName: "A", cap: { state: "needs_permission", reason: { code: "c", params: {} }, fix: { kind: "docs" } } } as PairState, null],
    [{ state: "ready" }, null],
    [{ state: "transport_too_weak", path: "relay" }, null],
  ];
  for (const [state, want] of cases) assert.equal(nudgeReason(state), want, JSON.stringify(state));
});

test("the clipboard history keeps the last items once each, newest first, and each device's tab its own", () => {
  const entry = (id: number, deviceId: number, dir: ClipEntry["dir"], kind = "text"): ClipEntry => {
    const raw = { id, deviceId, kind, text: `t${id}`, textTruncated: id % 2 === 0 };
    return { dir, item: readClipItem(raw)!, raw };
  };
  let h: ClipEntry[] = [];
  h = withHistory(h, entry(1, 7, "received"));
  h = withHistory(h, entry(2, 9, "received"));
  h = withHistory(h, entry(3, 1, "sent"));
  h = withHistory(h, entry(1, 7, "received"));
  assert.deepEqual(h.map((e) => e.item.id), [1, 3, 2]);
  // The same id from another device, or sent, is another item.
  h = withHistory(h, entry(1, 9, "received"));
  assert.equal(h.length, 4);
  assert.deepEqual(historyWith(h, 7).map((e) => [e.dir, e.item.id, e.item.deviceId]), [["received", 1, 7], ["sent", 3, 1]]);
  // What goes back to clip_copy is the item as it came, members the page does not read included.
  assert.equal((h[0].raw as { textTruncated: boolean }).textTruncated, false);
  for (let i = 10; i < 10 + HISTORY_MAX + 5; i++) h = withHistory(h, entry(i, 7, "received"));
  assert.equal(h.length, HISTORY_MAX);
  assert.equal(h[0].item.id, 10 + HISTORY_MAX + 4);
  assert.deepEqual(["text", "image", "file"].map((k) => copiable(entry(1, 1, "sent", k).item)), [true, true, false]);
});

test("pasted files and pictures read as the commands answer them", () => {
  assert.deepEqual(readPastedFiles([{ path: "/h/a.txt", name: "a.txt", size: 3, mime: "text/plain" }, { name: "no path" }, null, 5]), [{ path: "/h/a.txt", name: "a.txt", size: 3, mime: "text/plain" }]);
  assert.deepEqual(readPastedFiles(null), []);
  const png = new Uint8Array(33);
  png.set([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0, 0, 0, 13, 0x49, 0x48, 0x44, 0x52, 0, 0, 0x07, 0x80, 0x80, 0, 0, 0x01]);
  assert.deepEqual(pngSize(png), { w: 1920, h: 0x80000001 });
  assert.equal(pngSize(png.subarray(0, 23)), null);
  assert.equal(pngSize(new TextEncoder().encode("GIF89a and some more bytes here")), null);
});

test("a phone's line reads from the list and from each change, its address only when up and its reason only when failed", () => {
  let lines = withDroid({}, [{ deviceId: 9102, state: "connecting" }, { deviceId: 9103, state: "failed", reason: "wrong_key", addr: "1.2.3.4:5" }, { deviceId: 1, state: "lost" }, null]);
  assert.deepEqual(Object.keys(lines).sort(), ["9102", "9103"]);
  assert.deepEqual(lines["9103"], { deviceId: 9103, state: "failed", reason: "wrong_key", addr: null });
  lines = withDroid(lines, { deviceId: 9102, state: "ready", addr: "127.0.0.1:40123", reason: "stale" });
  assert.deepEqual(lines["9102"], { deviceId: 9102, state: "ready", reason: null, addr: "127.0.0.1:40123" });
  const same = withDroid(lines, { state: "ready" });
  assert.equal(same, lines);
});
