import assert from "node:assert/strict";
import { test } from "node:test";
import { setLang } from "../src/core/i18n";
import { failureFor, failureShown, FAILURES_KEPT, withFailure, withOpenClosed, withoutFailuresFor, withSessionsUp, type KvmFailure, type KvmFailureEvent } from "../src/screens/devices/kvm/failures";

function fold(events: [KvmFailureEvent, unknown][]): readonly KvmFailure[] {
  let list: readonly KvmFailure[] = [];
  events.forEach(([event, payload], i) => (list = withFailure(list, event, payload, i + 1)));
  return list;
}
const brief = (list: readonly KvmFailure[]) => list.map((f) => [f.deviceId, f.code, f.repair]);

test("a refusal told by both events is one failure, with the shown code and the repair flag", () => {
  const cases: [string, [KvmFailureEvent, unknown][], [number | null, string, boolean][]][] = [
    ["both events of one refusal", [["kvm:connect-failed", { deviceId: 2, name: "B", reason: "key_changed", repair: true }], ["kvm:rejected", { deviceId: 2, name: "B", reason: "key_changed" }]], [[2, "key_changed", true]]],
    // The relay's codes are shown in the controller's words for them; the raw one does not add a line.
    ["a relay code", [["kvm:connect-failed", { deviceId: 2, name: "B", reason: "relay_daily_cap", repair: false }], ["kvm:rejected", { deviceId: 2, name: "B", reason: "daily_cap" }]], [[2, "relay_daily_cap", false]]],
    // A code the controller has no words for comes only as "kvm:rejected".
    ["a refusal without words", [["kvm:rejected", { deviceId: 3, name: "C", reason: "offline" }]], [[3, "offline", false]]],
    // A session's end tells "kvm:connect-failed" alone: the next refusal of the device is a line of its own.
    ["an end, then a refusal", [["kvm:connect-failed", { deviceId: 2, reason: "timeout", repair: false }], ["kvm:rejected", { deviceId: 2, reason: "timeout" }], ["kvm:rejected", { deviceId: 2, reason: "denied" }]], [[2, "denied", false], [2, "timeout", false]]],
    ["another device's refusal after it", [["kvm:connect-failed", { deviceId: 2, reason: "busy", repair: false }], ["kvm:rejected", { deviceId: 3, reason: "busy" }]], [[3, "busy", false], [2, "busy", false]]],
    // The controller's own errors have no device, whatever the payload holds.
    ["a controller error", [["kvm:error", { code: "not_controllable", message: "not_controllable", deviceId: 2 }]], [[null, "not_controllable", false]]],
    ["the repair flag only from the event that carries it", [["kvm:rejected", { deviceId: 2, reason: "key_changed", repair: true }]], [[2, "key_changed", false]]],
    ["payloads without a code", [["kvm:error", {}], ["kvm:rejected", { deviceId: 2, reason: "" }], ["kvm:connect-failed", null], ["kvm:error", "busy"]], []],
    // The controller tells a session the service ended as its error too, before or after the failure.
    ["an error after the failure of its code", [["kvm:connect-failed", { deviceId: 2, reason: "key_changed", repair: true }], ["kvm:error", { code: "key_changed" }]], [[2, "key_changed", true]]],
    ["an error before the failure of its code", [["kvm:error", { code: "relay_daily_cap" }], ["kvm:connect-failed", { deviceId: 2, reason: "relay_daily_cap", repair: false }]], [[2, "relay_daily_cap", false]]],
    ["errors of other codes", [["kvm:connect-failed", { deviceId: 2, reason: "timeout", repair: false }], ["kvm:error", { code: "capture_failed" }], ["kvm:connect-failed", { deviceId: 2, reason: "busy", repair: false }]], [[2, "busy", false], [null, "capture_failed", false], [2, "timeout", false]]],
    ["a device id that is no number", [["kvm:rejected", { deviceId: "2", reason: "busy" }], ["kvm:rejected", { deviceId: 1.5, reason: "busy" }]], [[null, "busy", false], [null, "busy", false]]],
  ];
  for (const [what, events, want] of cases) assert.deepEqual(brief(fold(events)), want, what);
});

test("the list keeps the newest failures; a page's note closed drops what that page shows", () => {
  const many = fold(Array.from({ length: FAILURES_KEPT + 5 }, (_, i): [KvmFailureEvent, unknown] => ["kvm:rejected", { deviceId: i, reason: "busy" }]));
  assert.equal(many.length, FAILURES_KEPT);
  assert.equal(many[0].deviceId, FAILURES_KEPT + 4);
  assert.equal(many[many.length - 1].deviceId, 5);
  const mixed = fold([["kvm:rejected", { deviceId: 2, reason: "denied" }], ["kvm:error", { code: "capture_failed" }], ["kvm:rejected", { deviceId: 3, reason: "busy" }], ["kvm:rejected", { deviceId: 2, reason: "timeout" }]]);
  assert.deepEqual(brief(withoutFailuresFor(mixed, 2)), [[3, "busy", false]]);
  assert.deepEqual(brief(withoutFailuresFor(mixed, 4)), [[2, "timeout", false], [3, "busy", false], [2, "denied", false]]);
});

test("a device's page shows the newest failure of that device or of the controller, none while a session is open", () => {
  const list = fold([["kvm:rejected", { deviceId: 2, reason: "denied" }], ["kvm:error", { code: "capture_failed" }], ["kvm:rejected", { deviceId: 3, reason: "busy" }]]);
  const cases: [number, boolean, string | null][] = [
    [2, false, "capture_failed"],
    [3, false, "busy"],
    [4, false, "capture_failed"],
    [3, true, null],
  ];
  for (const [device, open, want] of cases) assert.equal(failureFor(list, device, open)?.code ?? null, want, `device ${device}, session ${open}`);
  assert.equal(failureFor(fold([["kvm:rejected", { deviceId: 2, reason: "denied" }]]), 3, false), null);
});

test("a failure is shown in words, with what to do where it is known and the code after them", () => {
  const f = (code: string, repair = false, deviceId: number | null = 2): KvmFailure => ({ seq: 1, deviceId, name: "B", code, repair, open: false });
  const cases: [string, KvmFailure, string, string, string | null][] = [
    ["tr", f("not_controllable"), "Ofis", "Ofis kontrol edilmeye izin vermiyor.", "O bilgisayar, İzinler bölümünde bir aygıta klavye ve fare izni verince kontrol edilebilir olur."],
    ["en", f("not_controllable"), "Ofis", "Ofis does not allow being controlled.", "That computer can be controlled once it allows a device its keyboard and mouse under Permissions."],
    ["en", f("key_changed", true), "Ofis", "The key on record for Ofis has changed.", "The two devices' pairing needs repair: compare the device's key on both screens under Permissions and confirm it, then try again."],
    ["tr", f("handshake_failed", true), "Ofis", "Ofis ile güvenli bağlantı kurulamadı.", "İki aygıtın eşleşmesi onarılmalı: İzinler bölümünde aygıtın anahtarını iki ekranda karşılaştırıp onaylayın, sonra yeniden deneyin."],
    ["en", f("offline", false, null), "", "The device is offline.", "Try again once the device is on and connected to the service."],
    ["tr", f("offline", false, null), "", "Aygıt çevrim dışı.", "Aygıt açılıp hizmete bağlanınca yeniden deneyin."],
    ["en", f("capture_failed", false, null), "", "This computer's keyboard and mouse could not be captured.", null],
    // A code without words of its own (or an end's detail text) says that the connection failed; the
    // code itself follows as it came.
    ["en", f("peer went away"), "Ofis", "Keyboard and mouse could not connect to Ofis.", null],
    ["tr", f("hasOwnProperty"), "Ofis", "Ofis ile klavye-fare bağlantısı kurulamadı.", null],
    ["en", f("toString"), "Ofis", "Keyboard and mouse could not connect to Ofis.", null],
  ];
  try {
    for (const [lang, failure, name, message, hint] of cases) {
      setLang(lang as "tr" | "en");
      assert.deepEqual(failureShown(failure, name), { message, hint, code: failure.code, raw: failure.code }, `${lang} ${failure.code}`);
    }
  } finally {
    setLang("tr");
  }
});

test("a session that comes up ends the failures of its device and the controller's errors", () => {
  const list = fold([["kvm:rejected", { deviceId: 2, reason: "denied" }], ["kvm:error", { code: "offline" }], ["kvm:rejected", { deviceId: 3, reason: "busy" }]]);
  const cases: [number[], [number | null, string, boolean][]][] = [
    [[], [[3, "busy", false], [null, "offline", false], [2, "denied", false]]],
    [[2], [[3, "busy", false]]],
    [[3], [[2, "denied", false]]],
    [[4], [[3, "busy", false], [2, "denied", false]]],
    [[2, 3], []],
  ];
  for (const [up, want] of cases) assert.deepEqual(brief(withSessionsUp(list, up)), want, `up ${up.join(",")}`);
  assert.equal(withSessionsUp(list, []), list);
  const devicesOnly = fold([["kvm:rejected", { deviceId: 2, reason: "denied" }]]);
  assert.equal(withSessionsUp(devicesOnly, [5]), devicesOnly);
});

test("a key failure reads right with a device's name and without one", () => {
  const f: KvmFailure = { seq: 1, deviceId: null, name: "", code: "key_changed", repair: false, open: false };
  try {
    setLang("tr");
    assert.equal(failureShown(f, "").message, "Aygıt için kayıtlı anahtar değişmiş.");
    assert.equal(failureShown(f, "Ofis").message, "Ofis için kayıtlı anahtar değişmiş.");
    setLang("en");
    assert.equal(failureShown(f, "").message, "The key on record for the device has changed.");
    assert.equal(failureShown({ ...f, code: "offline" }, "").message, "The device is offline.");
    // A name from outside is not changed, not even its first letter.
    assert.equal(failureShown({ ...f, code: "offline" }, "ofis").message, "ofis is offline.");
  } finally {
    setLang("tr");
  }
});

test("once the status came, a later refusal of the device is a failure of its own", () => {
  // A session's end tells "kvm:connect-failed" alone; the status follows it.
  const ended = withOpenClosed(fold([["kvm:connect-failed", { deviceId: 2, reason: "timeout", repair: false }]]));
  assert.deepEqual(ended.map((f) => f.open), [false]);
  const refused = withFailure(ended, "kvm:rejected", { deviceId: 2, reason: "denied" }, 9);
  assert.deepEqual(brief(refused), [[2, "denied", false], [2, "timeout", false]]);
  // Without one waiting, the list stays the same value.
  assert.equal(withOpenClosed(refused), refused);
});
