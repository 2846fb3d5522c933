import assert from "node:assert/strict";
import { test } from "node:test";
import { deviceName, historyOf, COMMANDS_KEPT, devicesOf, initialRemote, onElsewhere, onHere, withCommand } from "../src/screens/programs/remote/model";

test("the device list says where each program takes remote commands, in each form the service writes it", () => {
  const d = devicesOf({
    thisDeviceId: 2,
    devices: [
      { deviceId: 1, name: "Desk", online: true, remotePrograms: [{ programId: "acme.notes", enabled: true }, { programId: "acme.off", enabled: false }] },
      { deviceId: 2, name: "Laptop", online: true, remotePrograms: ["acme.notes", { id: "acme.web" }, 7, null] },
      { deviceId: 3, name: "Phone", online: false, remotePrograms: [{ programId: "acme.notes" }] },
      { deviceId: "4", name: "Bad" },
      null,
    ],
  });
  assert.deepEqual(d.devices.map((x) => [x.deviceId, x.programs, x.online]), [
    [1, ["acme.notes"], true],
    [2, ["acme.notes", "acme.web"], true],
    [3, ["acme.notes"], false],
  ]);
  assert.equal(onHere(d, "acme.web"), true);
  assert.equal(onHere(d, "acme.off"), false);
  assert.deepEqual(onElsewhere(d, "acme.notes").map((x) => x.name), ["Desk", "Phone"]);
  assert.deepEqual(onElsewhere(d, "acme.web"), []);
  // This device not in the list (or no list): off here.
  assert.equal(onHere(devicesOf({ thisDeviceId: 9, devices: [] }), "acme.web"), false);
  assert.deepEqual(devicesOf(null), { thisDeviceId: null, devices: [] });
});

test("commands that came are kept newest first, once each, up to a bound; a payload without its names is none", () => {
  const ev = (id: string, ok = true) => ({
    id, programId: "acme.notes", programName: "Notes", method: "list", readOnly: true, fromDeviceId: 6103,
    fromDeviceName: "Phone", ok, code: ok ? null : "method_not_remote",
  });
  let v = withCommand(initialRemote, ev("c1"));
  v = withCommand(v, ev("c2", false));
  assert.deepEqual(v.commands.map((c) => [c.id, c.ok, c.code]), [["c2", false, "method_not_remote"], ["c1", true, null]]);
  v = withCommand(v, ev("c1"));
  assert.deepEqual(v.commands.map((c) => c.id), ["c1", "c2"]);
  for (const bad of [null, { id: "x" }, { id: "x", programId: "p" }, { ...ev("x"), method: 3 }]) assert.equal(withCommand(v, bad), v);
  for (let i = 0; i < COMMANDS_KEPT + 5; i++) v = withCommand(v, ev(`n${i}`));
  assert.equal(v.commands.length, COMMANDS_KEPT);
  assert.equal(v.commands[0].id, `n${COMMANDS_KEPT + 4}`);
});

test("the service's history is read in the forms it may come in, newest first as sent", () => {
  const items = [
    { id: "c2", programId: "acme.web", method: "list", fromDeviceId: 1, toDeviceId: 2, status: "done", time: 1_767_000_000_000 },
    { id: "c1", programId: "acme.web", method: "wipe", fromDeviceId: 2, toDeviceId: 1, status: "error", createdAt: "2026-12-31T08:00:00Z" },
    { programId: "acme.web", method: "list", time: 1_767_000_000 },
    { id: "c0", method: "list" },
    7,
  ];
  const h = historyOf({ limit: 50, items });
  assert.deepEqual(h.map((e) => [e.id, e.method, e.fromDeviceId, e.toDeviceId, e.status, e.at]), [
    ["c2", "list", 1, 2, "done", 1_767_000_000_000],
    ["c1", "wipe", 2, 1, "error", Date.parse("2026-12-31T08:00:00Z")],
    ["2", "list", null, null, null, 1_767_000_000_000],
  ]);
  assert.deepEqual(historyOf(items).map((e) => e.id), ["c2", "c1", "2"]);
  assert.deepEqual(historyOf(null), []);
  const d = devicesOf({ thisDeviceId: 2, devices: [{ deviceId: 1, name: "Masaüstü" }, { deviceId: 2 }] });
  assert.deepEqual([deviceName(d, 1), deviceName(d, 2), deviceName(d, 9), deviceName(d, null)], ["Masaüstü", "2", "9", null]);
});
