import assert from "node:assert/strict";
import { test } from "node:test";
import {
  audioSettingsOf,
  audioStatusOf,
  capFailure,
  deviceNumber,
  micSendsTo,
  micStatusOf,
  micToggle,
  scenesOf,
  scenesShowing,
  withScenesEvent,
  withSource,
  type AudioSettings,
  type MicSettings,
} from "../src/screens/devices/media/model";

test("a device reference becomes the id link commands take, or nothing", () => {
  const cases: [string, number | null][] = [["42", 42], ["9007199254740991", 9007199254740991], ["9007199254740993", null], ["0", null], ["-5", null], ["07", null], ["4.2", null], ["abc", null], ["", null]];
  for (const [ref, want] of cases) assert.equal(deviceNumber(ref), want, ref);
});

test("a capability state's failure is its reason code", () => {
  const cases: [unknown, string | null][] = [
    [null, null],
    [{ state: "supported", detail: {} }, null],
    [{ state: "checking" }, null],
    [{ state: "unsupported", reason: { code: "peer_offline", params: {} }, fix: null }, "peer_offline"],
    [{ state: "needs_permission", reason: { code: "mic_permission", params: {} }, fix: { kind: "open_settings" } }, "mic_permission"],
    [{ state: "disabled", by: "user" }, "disabled"],
    [{ state: "unsupported" }, "unsupported"],
  ];
  for (const [cap, want] of cases) assert.equal(capFailure(cap), want, JSON.stringify(cap));
});

test("the audio answer is read leniently: entries without an id are left out", () => {
  const status = audioStatusOf({
    listen: true,
    mode: "follow",
    focus: null,
    peers: [{ deviceId: 7, name: "<b>ofis</b>", state: "live", cap: null, route: "lan", volume: 1 }, { name: "no id" }, { deviceId: 8, state: "odd" }],
    sharingTo: { deviceId: 7, name: "ofis", route: null, sending: true },
    ducked: false,
    duckError: null,
    view: [7, "x"],
  });
  assert.deepEqual(status.peers.map((p) => [p.deviceId, p.name, p.state]), [[7, "<b>ofis</b>", "live"], [8, "", "stopped"]]);
  assert.deepEqual(status.sharingTo, { deviceId: 7, name: "ofis", sending: true });
  assert.deepEqual(status.view, [7]);
  assert.equal(audioStatusOf({ sharingTo: null }).sharingTo, null);
  assert.deepEqual(audioSettingsOf({ listen: true, sources: [{ deviceId: 3 }, { enabled: false }] }), {
    listen: true,
    mode: "mix",
    sources: [{ deviceId: 3, enabled: true, volume: 1 }],
  });
});

test("changing one device's sound keeps the others and the order, and bounds the volume", () => {
  const s: AudioSettings = {
    listen: true,
    mode: "mix",
    sources: [{ deviceId: 1, enabled: true, volume: 1 }, { deviceId: 7, enabled: true, volume: 0.5 }, { deviceId: 2, enabled: false, volume: 1 }, { deviceId: 7, enabled: false, volume: 2 }],
  };
  // The first entry counts; the later duplicate that never counted goes.
  assert.deepEqual(withSource(s, 7, { enabled: false }).sources, [
    { deviceId: 1, enabled: true, volume: 1 },
    { deviceId: 7, enabled: false, volume: 0.5 },
    { deviceId: 2, enabled: false, volume: 1 },
  ]);
  const cases: [number, number][] = [[0.8, 0.8], [5, 2], [-1, 0], [Number.NaN, 0.5]];
  for (const [volume, want] of cases) assert.equal(withSource(s, 7, { volume }).sources[1].volume, want, String(volume));
  // A device without an entry gets one at the end, enabled by default.
  assert.deepEqual(withSource({ ...s, sources: [] }, 9, { volume: 1.5 }).sources, [{ deviceId: 9, enabled: true, volume: 1.5 }]);
});

test("the microphone goes to a device when listed, or to every device in follow mode with an empty list", () => {
  const cases: [MicSettings, "mix" | "follow", boolean][] = [
    [{ enabled: false, targets: [7] }, "mix", false],
    [{ enabled: true, targets: [7] }, "mix", true],
    [{ enabled: true, targets: [3] }, "mix", false],
    [{ enabled: true, targets: [] }, "mix", false],
    [{ enabled: true, targets: [] }, "follow", true],
    [{ enabled: true, targets: [3] }, "follow", false],
  ];
  for (const [s, mode, want] of cases) assert.equal(micSendsTo(s, mode, 7), want, JSON.stringify([s, mode]));
});

test("sending the microphone to one device on and off never sends it to devices nobody chose", () => {
  type Case = [MicSettings, "mix" | "follow", boolean, MicSettings, boolean];
  const cases: Case[] = [
    // on: listed, switched on
    [{ enabled: false, targets: [] }, "mix", true, { enabled: true, targets: [7] }, false],
    [{ enabled: false, targets: [7, 3] }, "mix", true, { enabled: true, targets: [7, 3] }, false],
    [{ enabled: true, targets: [3] }, "follow", true, { enabled: true, targets: [3, 7] }, false],
    // already on: nothing changes
    [{ enabled: true, targets: [] }, "follow", true, { enabled: true, targets: [] }, false],
    // off: unlisted; the last one going off turns it off instead of leaving "every device" in follow mode
    [{ enabled: true, targets: [7, 3] }, "mix", false, { enabled: true, targets: [3] }, false],
    [{ enabled: true, targets: [7] }, "follow", false, { enabled: false, targets: [] }, false],
    [{ enabled: true, targets: [7] }, "mix", false, { enabled: false, targets: [] }, false],
    // off from "every device": off for all, and the page says so
    [{ enabled: true, targets: [] }, "follow", false, { enabled: false, targets: [] }, true],
    // already off: nothing changes
    [{ enabled: true, targets: [3] }, "mix", false, { enabled: true, targets: [3] }, false],
  ];
  for (const [s, mode, on, want, allOff] of cases) {
    const got = micToggle(s, mode, 7, on);
    assert.deepEqual(got, { settings: want, allOff }, JSON.stringify([s, mode, on]));
    assert.equal(micSendsTo(got.settings, mode, 7), on, JSON.stringify([s, mode, on]));
  }
});

test("the microphone status names the served peer and a capture failure", () => {
  const st = micStatusOf({
    enabled: true,
    mode: "follow",
    targets: [{ deviceId: 7, name: "ofis", state: "failed", cap: { state: "unsupported", reason: { code: "android_mic_unsupported", params: {} }, fix: null }, via: null }],
    serving: { deviceId: 7, name: "ofis", via: "pulse_null_sink", live: true },
    captureError: { state: "unsupported", reason: { code: "mic_capture_failed", params: {} }, fix: null },
    view: [],
  });
  assert.deepEqual(st.targets, [{ deviceId: 7, name: "ofis", state: "failed", failure: "android_mic_unsupported" }]);
  assert.deepEqual(st.serving, { deviceId: 7, name: "ofis", live: true });
  assert.equal(st.captureError, "mic_capture_failed");
  assert.equal(st.mode, "follow");
});

test("scenes showing a device, the running one, and a failed apply", () => {
  const s = scenesOf({
    config: {
      scenes: [
        { id: 1, name: "", hotkey: "Ctrl+Alt+0", mic: false, screens: [] },
        { id: 2, name: "Masa", hotkey: "Ctrl+Alt+1", mic: false, screens: [{ localMonitorId: "DP-1", deviceId: 7, remoteMonitorId: "m1" }] },
        { id: 3, name: "Öteki", hotkey: "Ctrl+Alt+2", mic: false, screens: [{ localMonitorId: "DP-1", deviceId: 8, remoteMonitorId: "m1" }] },
        { id: 4, name: "İkisi", hotkey: "Ctrl+Alt+3", mic: true, screens: [{ localMonitorId: "DP-1", deviceId: 8, remoteMonitorId: "m1" }, { localMonitorId: "HDMI-1", deviceId: 7, remoteMonitorId: "m2" }, { deviceId: 7 }] },
      ],
      audio: true,
      mic: false,
      prewarm: true,
      last: 1,
      superKeys: true,
    },
    state: { active: 1, held: [], suspended: false },
  });
  assert.deepEqual(scenesShowing(s, 7).map((x) => [x.id, x.screens.length]), [[2, 1], [4, 2]]);
  assert.deepEqual(scenesShowing(s, 99), []);
  assert.equal(s.active, 1);
  const running = withScenesEvent(s, { active: 4, held: [7, 8], suspended: false });
  assert.equal(running.active, 4);
  const failed = withScenesEvent(running, { error: "unknown_scene", scene: 9 });
  assert.deepEqual([failed.active, failed.error], [4, { code: "unknown_scene", scene: 9 }]);
  assert.equal(withScenesEvent(failed, { active: 1 }).error, null);
  assert.equal(withScenesEvent(s, { held: [] }), s);
});
