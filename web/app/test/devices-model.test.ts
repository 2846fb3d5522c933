import assert from "node:assert/strict";
import { test } from "node:test";
import { setLang } from "../src/core/i18n";
import { reasonText } from "../src/screens/devices/describe";
import { kvmAuditReasonText, kvmAuditRowsOf } from "../src/screens/devices/kvm/audit";
import { groups, LINK_FAILS_KEPT, pathKind, phaseOf, quality, readLinkFail, withLinkFail, withSession, withStatus, withTransfer, type DeviceEntry, type LinkTransfer, type Reason, type SessionItem } from "../src/screens/devices/model";

const device = (deviceId: number, name: string, online = true, isThis = false): DeviceEntry => ({ deviceId, name, platform: "linux", online, isThis, link: null, grants: false, controllable: false });
const session = (deviceId: number, state: SessionItem["state"], sessionId = "s1", path: string | null = "host"): SessionItem => ({ deviceId, sessionId, state, path, rttMs: 12, channels: [] });

test("a link that was up and comes back is a reconnect on the same row, never a second entry", () => {
  const d = device(5, "Laptop");
  let tracks = withSession({}, session(5, "ice"), 1);
  assert.equal(phaseOf(d, tracks["5"]), "connecting");
  tracks = withSession(tracks, session(5, "ready"), 2);
  assert.equal(phaseOf(d, tracks["5"]), "connected");
  tracks = withSession(tracks, session(5, "closed"), 3);
  assert.equal(phaseOf(d, tracks["5"]), "available");
  assert.equal(tracks["5"].endedAt, 3);
  tracks = withSession(tracks, session(5, "signaling", "s2"), 4);
  assert.equal(phaseOf(d, tracks["5"]), "reconnecting");
  // The old session's late close says nothing about the new one.
  tracks = withSession(tracks, session(5, "closed", "s1"), 5);
  assert.equal(phaseOf(d, tracks["5"]), "reconnecting");
  const g = groups([d, d, device(1, "Bu", true, true)], tracks, 6);
  assert.equal(g.connected.length, 1);
  assert.equal(g.self?.deviceId, 1);
  // A link the status no longer lists has ended.
  tracks = withStatus(tracks, [], 7);
  assert.equal(phaseOf(d, tracks["5"]), "available");
  assert.equal(phaseOf(device(5, "Laptop", false), tracks["5"]), "offline");
});

test("the groups sort by name and put every device in exactly one", () => {
  const list = [device(3, "c", false), device(2, "b"), device(1, "a"), device(4, "a")];
  const tracks = withSession({}, session(2, "ready"), 1);
  const g = groups(list, tracks, 2);
  assert.deepEqual([g.connected, g.available, g.offline].map((rows) => rows.map((r) => r.device.deviceId)), [[2], [1, 4], [3]]);
});

test("paths and quality cues", () => {
  const cases: [string | null, number | null, string | null, number | null][] = [
    ["host", 5, "direct", 3],
    ["host", 120, "direct", 2],
    ["srflx", 5, "direct", 2],
    ["relay", 5, "relay", 2],
    ["relay", 300, "relay", 1],
    ["ws", 5, "relay", 1],
    ["bulk", null, "lan", 3],
    ["lan_direct", 90, "lan", 2],
    [null, 5, null, null],
    ["carrier-pigeon", 5, null, null],
  ];
  for (const [path, rtt, kind, q] of cases) {
    assert.equal(pathKind(path), kind, String(path));
    assert.equal(quality(path, rtt), q, `${path} ${rtt}`);
  }
});

test("a transfer that ended stays ended whatever progress comes late", () => {
  const x = (state: string, doneBytes: number): LinkTransfer => ({ deviceId: 5, offerId: 1, state, files: 1, doneBytes, totalBytes: 10, bytesPerSec: 0, error: null, dir: "out", mode: "", peerName: "", name: "a", path: null, needsStart: false, dest: null, notice: null });
  let list = withTransfer({}, x("running", 4));
  list = withTransfer(list, x("cancelled", 4));
  list = withTransfer(list, x("running", 6));
  assert.equal(list["5:out:1"].state, "cancelled");
  assert.equal(list["5:out:1"].doneBytes, 4);
});

test("the keyboard and mouse log lists its rows newest first and leaves out lines of another shape", () => {
  const rows = kvmAuditRowsOf([
    { at: 1000, event: "start", role: "target", deviceId: 7, name: "<b>Ofis</b>", reason: "", secs: 0, mode: "relay" },
    { at: 3000, event: "emergency", role: "", deviceId: 0, name: "", reason: "chord", secs: 0 },
    { at: 2000, event: "end", role: "target", deviceId: 7, name: "Ofis", reason: "user", secs: 95 },
    { at: 3000, event: "reject", role: "controller", deviceId: 8, name: "x", reason: "busy" },
    { at: "3000", event: "start" },
    { at: 4000, event: "" },
    { at: Number.NaN, event: "end" },
    { at: 5000, event: "end", deviceId: 1.5, secs: -3, role: 5 },
    null,
    "text",
  ]);
  assert.deepEqual(
    rows.map((r) => [r.at, r.event, r.deviceId, r.role, r.secs]),
    [
      [5000, "end", 0, "", 0],
      [3000, "reject", 8, "controller", 0],
      [3000, "emergency", 0, "", 0],
      [2000, "end", 7, "target", 95],
      [1000, "start", 7, "target", 0],
    ],
  );
  assert.equal(rows[4].name, "<b>Ofis</b>");
  assert.deepEqual(kvmAuditRowsOf({ at: 1, event: "start" }), []);
  assert.deepEqual(kvmAuditRowsOf(null), []);
});

test("this computer's record reads as rows in name order, a state without its reason never passing for ready", async () => {
  const { selfCaps } = await import("../src/screens/devices/model");
  const rows = selfCaps({
    features: {
      screen_view: { state: "supported", detail: { codec: "h264" } },
      audio: { state: "unsupported", reason: { code: "no_device", params: {} }, fix: null },
      clipboard: { state: "disabled", by: "user" },
      input: { state: "needs_permission" },
      files: { state: "checking" },
      odd: { state: "maybe" },
      worse: "supported",
      off: { state: "disabled", by: "someone" },
    },
  });
  assert.deepEqual(rows.map((r) => [r.feature, r.cap.state]), [
    ["audio", "unsupported"], ["clipboard", "disabled"], ["files", "checking"], ["input", "needs_permission"], ["screen_view", "supported"],
  ]);
  const input = rows.find((r) => r.feature === "input")?.cap;
  assert.deepEqual(input && "reason" in input ? input.reason : null, { code: "unknown", params: {} });
  for (const odd of [null, {}, { features: [] }, { features: "x" }, []]) assert.deepEqual(selfCaps(odd), []);
});

test("a keyboard and mouse log row's reason reads as words where they are known, another code as it was written", () => {
  setLang("tr");
  const cases: [string, string][] = [
    ["user", "kişi durdurdu"],
    ["chord", "kısayolla"],
    ["native", "sistem penceresinde onaylandı"],
    // The link's reasons have their words too.
    ["peer_offline", "cihaza ulaşılamıyor"],
    ["yeni_kod", "yeni_kod"],
    ["constructor", "constructor"],
  ];
  for (const [code, words] of cases) assert.equal(kvmAuditReasonText(code), words, code);
  setLang("en");
  assert.equal(kvmAuditReasonText("user"), "stopped by the person");
  setLang("tr");
});

test("a capability's reason reads as words in the person's language, an unknown code as it came", () => {
  setLang("tr");
  const cases: [Reason, string][] = [
    [{ code: "audio_no_output_device", params: { detail: "server_unreachable" } }, "ses çıkış aygıtı yok (ayrıntı: sunucuya ulaşılamıyor)"],
    [{ code: "no_display", params: {} }, "ekran yok"],
    [{ code: "mdns_unavailable", params: { error: "Daemon not running" } }, "yerel ağda aygıt bulma (mDNS) çalışmıyor (hata: Daemon not running)"],
    [{ code: "wayland_no_portal", params: { desktop: "sway", detail: "org.freedesktop.portal yok" } }, "masaüstü portalı yok (masaüstü: sway, ayrıntı: org.freedesktop.portal yok)"],
    [{ code: "yeni_kod", params: { kimlik: "toString" } }, "yeni_kod (kimlik: toString)"],
    [{ code: "constructor", params: {} }, "constructor"],
  ];
  for (const [reason, words] of cases) assert.equal(reasonText(reason), words, reason.code);
  setLang("en");
  assert.equal(reasonText(cases[0][0]), "no sound output device (detail: the server cannot be reached)");
  setLang("tr");
});

test("a link failure is read only as the back end tells one, and a device keeps its latest few, one per feature and side", () => {
  const gone = { state: "unsupported", reason: { code: "peer_offline" } };
  for (const [payload, want] of [
    [{ feature: "transport_rtc", deviceId: 7, side: "local", cap: gone }, "peer_offline"],
    [{ feature: "screen_send", deviceId: 7, side: "remote", cap: { state: "needs_permission", fix: { kind: "docs" } } }, "unknown"],
    [{ feature: "transport_rtc", deviceId: 7, side: "local", cap: { state: "supported" } }, null],
    [{ feature: "transport_rtc", deviceId: 7, side: "both", cap: gone }, null],
    [{ feature: "", deviceId: 7, side: "local", cap: gone }, null],
    [{ feature: "transport_rtc", deviceId: "7", side: "local", cap: gone }, null],
    [{ feature: "transport_rtc", deviceId: 7, side: "local", cap: { state: "broken" } }, null],
    [null, null],
  ] as const) {
    const got = readLinkFail(payload, 1000);
    const code = got && (got.fail.cap.state === "unsupported" || got.fail.cap.state === "needs_permission") ? got.fail.cap.reason.code : null;
    assert.equal(code, want, JSON.stringify(payload));
  }
  let list = withLinkFail(undefined, readLinkFail({ feature: "transport_rtc", deviceId: 7, side: "local", cap: gone }, 1)!.fail);
  list = withLinkFail(list, readLinkFail({ feature: "transport_rtc", deviceId: 7, side: "remote", cap: gone }, 2)!.fail);
  list = withLinkFail(list, readLinkFail({ feature: "transport_rtc", deviceId: 7, side: "local", cap: gone }, 3)!.fail);
  assert.deepEqual(list.map((f) => [f.side, f.at]), [["local", 3], ["remote", 2]]);
  for (let n = 0; n < 50; n++) list = withLinkFail(list, readLinkFail({ feature: `f${n}`, deviceId: 7, side: "local", cap: gone }, 10 + n)!.fail);
  assert.equal(list.length, LINK_FAILS_KEPT);
  assert.equal(list[0].feature, "f49");
});
