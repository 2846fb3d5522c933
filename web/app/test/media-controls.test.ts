import assert from "node:assert/strict";
import { test } from "node:test";
import { draftOf, mapShows, mapToSet, sceneOfDraft, scenesConfig, scenesOf, screenMapOf } from "../src/screens/devices/media/model";

const STATUS = {
  map: {
    entries: [
      { remoteMonitorId: "m1", localMonitorId: "L1", mode: "show", name: "Sol", w: 1920, h: 1080, primary: true, missing: false },
      { remoteMonitorId: "m2", localMonitorId: null, mode: "switchable", name: "", w: 0, h: 0, primary: false, missing: true },
      { remoteMonitorId: "m3", localMonitorId: null, mode: "switchable", name: "Sağ", w: 2560, h: 1440, primary: false, missing: false },
      { remoteMonitorId: "m4", mode: "sideways" },
      { mode: "show" },
    ],
    active: "m2",
  },
  remote: [],
  local: [{ id: "L1", name: "eDP-1", x: 0, y: 0, w: 1920, h: 1080 }, { name: "no id" }],
  span: { state: "supported", detail: {} },
  viewing: true,
};

test("the monitor map reads its entries, sends back only the choices, and says what a view shows", () => {
  const s = screenMapOf(STATUS);
  assert.deepEqual(s.entries.map((e) => [e.remoteMonitorId, e.mode, e.localMonitorId, e.missing]), [["m1", "show", "L1", false], ["m2", "switchable", null, true], ["m3", "switchable", null, false]]);
  assert.deepEqual(s.local, [{ id: "L1", name: "eDP-1", w: 1920, h: 1080 }]);
  assert.equal(s.viewing, true);
  assert.deepEqual(mapToSet(s.entries, "m3"), {
    entries: [{ remoteMonitorId: "m1", localMonitorId: "L1", mode: "show" }, { remoteMonitorId: "m2", localMonitorId: null, mode: "switchable" }, { remoteMonitorId: "m3", localMonitorId: null, mode: "switchable" }],
    active: "m3",
  });
  // A chosen monitor that is no longer switchable is no choice.
  const shown = s.entries.map((e) => (e.remoteMonitorId === "m3" ? { ...e, mode: "show" as const } : e));
  assert.equal(mapToSet(shown, "m3").active, null);
  // The chosen switchable monitor is missing: the first one the peer reports takes its turn.
  assert.deepEqual(mapShows(s.entries, "m2"), ["m1", "m3"]);
  assert.deepEqual(mapShows(s.entries.map((e) => ({ ...e, mode: "exclude" as const })), null), []);
  assert.deepEqual(screenMapOf({ map: { entries: [], active: null } }), { entries: [], active: null, local: [], viewing: false });
});

const REPLY = {
  config: {
    scenes: [
      { id: 1, name: "", hotkey: "Ctrl+Alt+Shift+1", mic: false, screens: [] },
      { id: 2, name: "İki", hotkey: "Ctrl+Alt+Shift+2", mic: true, screens: [{ localMonitorId: "L1", deviceId: 7, remoteMonitorId: "m1" }, { localMonitorId: "L2", deviceId: 8, remoteMonitorId: "x" }] },
    ],
    audio: false,
    mic: true,
    prewarm: true,
    last: 2,
    superKeys: false,
  },
  state: { active: 2 },
  local: [{ id: "L1", name: "A" }, { id: "L2", name: "B" }, { id: "L3", name: "C" }],
};

test("a scene edited for one device keeps the other devices' monitors and the rest of the configuration", () => {
  const s = scenesOf(REPLY);
  assert.deepEqual(s.media, { audio: false, mic: true, prewarm: true, superKeys: false });
  assert.deepEqual(s.local.map((l) => l.id), ["L1", "L2", "L3"]);
  const two = s.scenes[1];
  const d = draftOf(two, 7);
  assert.deepEqual(d, { id: 2, name: "İki", hotkey: "Ctrl+Alt+Shift+2", mic: true, screens: { L1: "m1" } });
  // Device 7 moves to L3 and takes L2 from device 8; L1 left empty.
  const next = sceneOfDraft({ ...d, name: "  İki  ", screens: { L1: "", L3: "m2", L2: "m1" } }, two, 7, ["L1", "L2", "L3"]);
  assert.deepEqual(next.screens, [{ localMonitorId: "L2", deviceId: 7, remoteMonitorId: "m1" }, { localMonitorId: "L3", deviceId: 7, remoteMonitorId: "m2" }]);
  assert.equal(next.name, "İki");
  // Another device's monitor stays where this device chose nothing.
  assert.deepEqual(sceneOfDraft({ ...d, screens: {} }, two, 7, ["L1", "L2"]).screens, [{ localMonitorId: "L2", deviceId: 8, remoteMonitorId: "x" }]);
  // Put in place, or added at the end unnumbered; taken out; the switches sent as they stand (last and
  // superKeys are the back end's).
  const put = scenesConfig(s, { put: next }) as { scenes: { id: number; name: string }[]; audio: boolean; mic: boolean; prewarm: boolean };
  assert.deepEqual(put.scenes.map((x) => [x.id, x.name]), [[1, ""], [2, "İki"]]);
  assert.deepEqual([put.audio, put.mic, put.prewarm, "last" in put, "superKeys" in put], [false, true, true, false, false]);
  const fresh = sceneOfDraft(draftOf(null, 7), null, 7, []);
  const added = scenesConfig(s, { put: { ...fresh, hotkey: "Ctrl+Alt+Shift+3" } }) as { scenes: { id: number; hotkey: string; mic: boolean }[] };
  assert.deepEqual(added.scenes.map((x) => [x.id, x.hotkey]), [[1, "Ctrl+Alt+Shift+1"], [2, "Ctrl+Alt+Shift+2"], [0, "Ctrl+Alt+Shift+3"]]);
  const removed = scenesConfig(s, { remove: 2 }) as { scenes: { id: number }[] };
  assert.deepEqual(removed.scenes.map((x) => x.id), [1]);
  assert.deepEqual((scenesConfig(s, { remove: 2 }) as { scenes: { mic: boolean }[] }).scenes[0], { id: 1, name: "", hotkey: "Ctrl+Alt+Shift+1", mic: false, screens: [] });
});
