import assert from "node:assert/strict";
import { test } from "node:test";
import {
  devicesOf,
  formProblem,
  initialVoice,
  isSilent,
  MAX_MEMBERS,
  maxUsersOf,
  meterPercent,
  withError,
  withLevel,
  withMember,
  withRtt,
  withSpeaking,
  withState,
  withVolume,
  type VoiceView,
} from "../src/screens/voice/model";

const room = (id: string, users = 2, max = 16) => ({ connected: true, in_room: true, room_id: id, user_count: users, max_users: max });
const gone = { connected: false, in_room: false, room_id: null, user_count: 0, max_users: 0 };

function inLobby(): VoiceView {
  let v = withState(initialVoice, { connected: true, in_room: false, room_id: null, user_count: 0, max_users: 0 });
  v = withState(v, room("lobby"));
  v = withSpeaking(v, { user_id: "ann", speaking: true });
  return withLevel(withRtt(v, { ms: 12.5 }), { mic: 0.2 });
}

test("the connection's phases: connected, in a room, a link lost by itself and one the person closed", () => {
  const v = inLobby();
  assert.deepEqual([v.phase, v.inRoom, v.roomId, v.userCount, v.maxUsers], ["connected", true, "lobby", 2, 16]);

  // The receive loop ended: the connection is still there, so the page says it broke.
  const lost = withState(v, gone);
  assert.deepEqual([lost.phase, lost.inRoom, lost.roomId, lost.members.length], ["lost", false, null, 0]);

  // The person disconnected: the same event means the connection is gone, with its figures.
  const closed = withState({ ...v, closing: true }, gone);
  assert.deepEqual([closed.phase, closed.closing, closed.mic, closed.rttMs], ["off", false, 0, null]);

  // Before any connection a "connected false" stays off.
  assert.equal(withState(initialVoice, gone).phase, "off");
  // A payload without "connected" is not a state.
  assert.equal(withState(v, { in_room: false }), v);
});

test("members stay while the room stays and go with a leave or another room", () => {
  const v = inLobby();
  assert.deepEqual(v.members.map((m) => m.id), ["ann"]);
  assert.deepEqual(withState(v, room("lobby", 3)).members.map((m) => m.id), ["ann"]);
  assert.deepEqual(withState(v, room("other")).members, []);
  assert.deepEqual(withState(v, { connected: true, in_room: false, room_id: null, user_count: 0, max_users: 0 }).members, []);
  // Counts outside 16 bits are not shown.
  const odd = withState(v, { ...room("lobby"), user_count: -1, max_users: 70000 });
  assert.deepEqual([odd.userCount, odd.maxUsers], [0, 0]);
});

test("speaking follows the member's events; a silent member is not added", () => {
  let v = inLobby();
  v = withSpeaking(v, { user_id: "ann", speaking: false });
  assert.deepEqual(v.members.map((m) => [m.id, m.speaking]), [["ann", false]]);
  assert.equal(withSpeaking(v, { user_id: "ann", speaking: false }), v);
  assert.equal(withSpeaking(v, { user_id: "ben", speaking: false }), v);
  v = withSpeaking(v, { user_id: "ben", speaking: true });
  assert.deepEqual(v.members.map((m) => [m.id, m.speaking]), [["ann", false], ["ben", true]]);
  for (const bad of [null, { user_id: 5, speaking: true }, { user_id: "x", speaking: "yes" }]) assert.equal(withSpeaking(v, bad), v);
  v = withMember(v, "ben", { volume: 0.5, muted: true });
  assert.deepEqual([v.members[1].volume, v.members[1].muted], [0.5, true]);
  assert.equal(withMember(v, "nobody", { muted: true }), v);
});

test("a volume set holds for the connection: the member heard again in this room or the next plays at it", () => {
  const outside = { connected: true, in_room: false, room_id: null, user_count: 0, max_users: 0 };
  let v = withVolume(inLobby(), "ann", 0.25);
  v = withVolume(v, "ben", 0);  // set before ben was heard here
  assert.deepEqual(v.members.map((m) => [m.id, m.volume]), [["ann", 0.25]]);
  const volumeOf = (w: VoiceView, id: string) => withSpeaking(w, { user_id: id, speaking: true }).members.find((m) => m.id === id)?.volume;
  const cases: [string, VoiceView, string, number][] = [
    ["the same room", v, "ben", 0],
    ["after a leave", withState(v, outside), "ann", 0.25],
    ["in another room", withState(v, room("hall")), "ben", 0],
    ["a link that broke by itself keeps them", withState(v, gone), "ann", 0.25],
    ["never set", v, "cem", 1],
    ["a connection the person closed takes them", withState(withState({ ...v, closing: true }, gone), room("lobby")), "ann", 1],
  ];
  for (const [what, w, id, want] of cases) assert.equal(volumeOf(w, id), want, what);
});

test("past the member cap the one silent longest makes room, and none while everyone speaks", () => {
  let v = withState(initialVoice, room("big", 300, 300));
  for (let i = 0; i < MAX_MEMBERS; i++) v = withSpeaking(v, { user_id: `u${i}`, speaking: true });
  v = withSpeaking(v, { user_id: "u3", speaking: false });
  v = withSpeaking(v, { user_id: "new", speaking: true });
  assert.equal(v.members.length, MAX_MEMBERS);
  assert.ok(!v.members.some((m) => m.id === "u3"));
  assert.equal(v.members[MAX_MEMBERS - 1].id, "new");
  const full = withSpeaking(v, { user_id: "late", speaking: true });
  assert.equal(full.members.length, MAX_MEMBERS);
  assert.ok(!full.members.some((m) => m.id === "late"));
});

test("level, round trip and the server's error are read with their bounds", () => {
  const v = inLobby();
  const cases: [unknown, number][] = [[{ mic: 0.5 }, 0.5], [{ mic: 3 }, 1], [{ mic: -1 }, 0], [{ mic: Number.NaN }, 0.2], [{ mic: "0.5" }, 0.2], [null, 0.2]];
  for (const [payload, want] of cases) assert.equal(withLevel(v, payload).mic, want, JSON.stringify(payload));
  assert.equal(withRtt(v, { ms: 0 }).rttMs, 0);
  for (const bad of [{ ms: -3 }, { ms: Number.POSITIVE_INFINITY }, { ms: "4" }]) assert.equal(withRtt(v, bad).rttMs, 12.5);
  assert.equal(withError(v, { message: "Oda dolu" }).error, "Oda dolu");
  assert.equal(withError(v, { message: 4 }), v);
});

test("a service that has not been heard from for twelve seconds while connected is not answering", () => {
  const at = 1_000_000;
  const lobby = room("lobby");
  const connected = withState(initialVoice, lobby, at);
  const answered = withRtt(connected, { ms: 8 }, at + 10_000);
  const complained = withError(connected, { message: "Oda dolu" }, at + 10_000);
  const talking = withSpeaking(connected, { user_id: "ann", speaking: true }, at + 1_000);
  const quietened = withSpeaking(talking, { user_id: "ann", speaking: false }, at + 5_000);
  const lost = withState(connected, gone, at + 1_000);
  const back = withState(lost, lobby, at + 100_000);
  const cases: [string, VoiceView, number, boolean][] = [
    ["just connected, before two pings", connected, at + 11_999, false],
    ["connected, nothing since", connected, at + 12_000, true],
    ["a round trip answered", answered, at + 21_999, false],
    ["a round trip answered long ago", answered, at + 22_000, true],
    ["the service's complaint", complained, at + 21_999, false],
    ["a member shown speaking", talking, at + 600_000, false],
    ["a member gone quiet", quietened, at + 16_999, false],
    ["a member gone quiet long ago", quietened, at + 17_000, true],
    ["a bad round trip is no answer", withRtt(connected, { ms: -1 }, at + 10_000), at + 12_000, true],
    ["a room state is not an answer it waits for", withState(connected, room("lobby", 3), at + 10_000), at + 12_000, true],
    ["a broken link says so itself", lost, at + 60_000, false],
    ["not connected", initialVoice, at + 60_000, false],
    ["connected again: a new wait", back, at + 111_999, false],
    ["connected again, nothing since", back, at + 112_000, true],
  ];
  for (const [what, v, now, want] of cases) assert.equal(isSilent(v, now), want, what);
});

test("the meter reads the level on a decibel scale from -60 dBFS to full", () => {
  const cases: [number, number][] = [[0, 0], [-0.5, 0], [Number.NaN, 0], [0.001, 0], [0.0005, 0], [0.01, 33], [0.1, 67], [0.5, 90], [1, 100], [4, 100]];
  for (const [rms, want] of cases) assert.equal(meterPercent(rms), want, String(rms));
});

test("the device list keeps only names and defaults that are text", () => {
  assert.deepEqual(devicesOf({ inputs: ["mic", 3, "usb"], outputs: "x", default_input: "mic", default_output: null }), {
    inputs: ["mic", "usb"],
    outputs: [],
    defaultInput: "mic",
    defaultOutput: null,
  });
  assert.deepEqual(devicesOf(null), { inputs: [], outputs: [], defaultInput: null, defaultOutput: null });
});

test("the connect form names its first missing or wrong field", () => {
  const ok = { host: "voice.example", port: "7000", apiKey: "k", apiSecret: "s", userId: "ann", displayName: "Ann" };
  assert.equal(formProblem(ok), null);
  const cases: [Partial<typeof ok>, string][] = [
    [{ host: "  " }, "host"],
    [{ port: "" }, "port"],
    [{ port: "0" }, "port"],
    [{ port: "65536" }, "port"],
    [{ port: "70a" }, "port"],
    [{ port: "-1" }, "port"],
    [{ apiKey: "" }, "apiKey"],
    [{ apiSecret: "" }, "apiSecret"],
    [{ userId: " " }, "userId"],
    [{ displayName: "" }, "displayName"],
    [{ host: "", port: "x" }, "host"],
  ];
  for (const [change, want] of cases) assert.equal(formProblem({ ...ok, ...change }), want, JSON.stringify(change));
  assert.equal(formProblem({ ...ok, port: "65535" }), null);
});

test("the room size is empty, a number from 1 to 65535, or wrong", () => {
  const cases: [string, number | null | "bad"][] = [["", null], ["  ", null], ["1", 1], ["300", 300], ["65535", 65535], ["0", "bad"], ["65536", "bad"], ["1.5", "bad"], ["ten", "bad"]];
  for (const [text, want] of cases) assert.equal(maxUsersOf(text), want, text);
});
