import assert from "node:assert/strict";
import { test } from "node:test";
import { counts, initialAssistant, JOBS_KEPT, pendingOf, secondsLeft, withJobEvent, withoutPending, withPending, withPendingList } from "../src/screens/assistant/model";

const ASK = {
  id: "a1",
  kind: "agent_job",
  timeoutSecs: 90,
  expiresAt: 2000,
  data: { jobKind: "redis_command", connectionName: "Önbellek", target: "@127.0.0.1:6379/0", fields: [["command", "FLUSHALL"], ["n", 3], ["bad"], [4, "x"]], reason: "write" },
};

test("only the assistant's questions are jobs waiting for consent, soonest to expire first", () => {
  assert.deepEqual(pendingOf(ASK), {
    id: "a1", expiresAt: 2000, timeoutSecs: 90, jobKind: "redis_command", connectionName: "Önbellek", target: "@127.0.0.1:6379/0",
    fields: [["command", "FLUSHALL"], ["n", "3"]], reason: "write",
  });
  const p = pendingOf(ASK)!;
  assert.deepEqual([secondsLeft(p, 0), secondsLeft(p, 1001), secondsLeft(p, 1999), secondsLeft(p, 5000)], [2, 1, 1, 0]);
  assert.equal(secondsLeft({ ...p, expiresAt: 200_000 }, 0), 90);
  for (const other of [{ ...ASK, kind: "ssh_host_key" }, { ...ASK, id: "" }, null, "x"]) assert.equal(pendingOf(other), null);
  let v = withPending(initialAssistant, ASK);
  v = withPending(v, { ...ASK, id: "a0", expiresAt: 1000 });
  v = withPending(v, { ...ASK, data: { ...ASK.data, target: "moved" } });
  assert.deepEqual(v.pending.map((p) => [p.id, p.target]), [["a0", "@127.0.0.1:6379/0"], ["a1", "moved"]]);
  assert.deepEqual(withoutPending(v, "a0").pending.map((p) => p.id), ["a1"]);
  assert.equal(withoutPending(v, "zz"), v);
  // The list at start replaces what was held.
  assert.deepEqual(withPendingList(v, [ASK]).pending.map((p) => p.id), ["a1"]);
  assert.equal(withPendingList(v, null), v);
});

test("job events make and move rows; a finished job does not go back to running", () => {
  let v = withJobEvent(initialAssistant, { jobId: "j1", kind: "redis_get", status: "running", label: "Asistan: Önbellek'da okuyor", connectionName: "Önbellek", error: null }, 10);
  v = withJobEvent(v, { jobId: "j2", kind: "x", status: "error", label: "", error: "Bilinmeyen iş: x" }, 20);
  v = withJobEvent(v, { jobId: "j1", status: "done", kind: "", label: "" }, 30);
  v = withJobEvent(v, { jobId: "j1", status: "running" }, 40);
  assert.deepEqual(v.jobs.map((j) => [j.jobId, j.status, j.label, j.at, j.error]), [
    ["j1", "done", "Asistan: Önbellek'da okuyor", 10, null],
    ["j2", "error", "", 20, "Bilinmeyen iş: x"],
  ]);
  assert.deepEqual(counts(v), { running: 0, failed: 1, done: 1 });
  for (const bad of [{ jobId: "j3", status: "queued" }, { status: "done" }, null]) assert.equal(withJobEvent(v, bad, 50), v);
  let many = initialAssistant;
  for (let i = 0; i < JOBS_KEPT + 5; i++) many = withJobEvent(many, { jobId: `k${i}`, status: "done" }, i);
  assert.equal(many.jobs.length, JOBS_KEPT);
  assert.equal(many.jobs[0].jobId, `k${JOBS_KEPT + 4}`);
});

test("the assistant's device setting: the numbers typed, the body sent and the answer read back", async () => {
  const { connectionIdsOf, deviceBody, deviceSettingOf } = await import("../src/screens/assistant/model");
  assert.deepEqual(connectionIdsOf(" 5, 7 7;12 "), { ids: [5, 7, 12] });
  assert.deepEqual(connectionIdsOf(""), { ids: [] });
  for (const bad of ["7.5", "-3", "0", "abc", "1e3", "1234567890123456"]) assert.deepEqual(connectionIdsOf(`5, ${bad}`), { bad }, bad);
  assert.deepEqual(deviceBody("off", [5]), { enabled: false, allowAllConnections: false, connectionIds: [] });
  assert.deepEqual(deviceBody("all", [5]), { enabled: true, allowAllConnections: true, connectionIds: [] });
  assert.deepEqual(deviceBody("list", [5, 7]), { enabled: true, allowAllConnections: false, connectionIds: [5, 7] });
  assert.deepEqual(deviceSettingOf({ deviceId: 3, enabled: true, allowAllConnections: false, connectionIds: [5, "7", 7.5, 9] }), { choice: "list", ids: [5, 9] });
  assert.deepEqual(deviceSettingOf({ enabled: true, allowAll: true, allowAllConnections: false }), { choice: "all", ids: [] });
  assert.deepEqual(deviceSettingOf({ enabled: true, allowAll: false, allowAllConnections: true, connectionIds: [] }), { choice: "list", ids: [] });
  assert.deepEqual(deviceSettingOf({ enabled: "yes" }), { choice: "off", ids: [] });
  assert.equal(deviceSettingOf(null), null);
});
