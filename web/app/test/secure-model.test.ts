import assert from "node:assert/strict";
import { test } from "node:test";
import {
  base64Of,
  fingerprintTyped,
  keyDocOf,
  recoveryFromCodes,
  requestsOf,
  withGrant,
  withoutRequest,
  withRequest,
  passwordProblem,
  preparedOf,
  recoveryKeyTyped,
  setupDoc,
  vaultNameOf,
  vaultNameProblem,
  vaultsOf,
  withoutDevice,
  withoutSecret,
  withSecret,
  withVault,
  type VaultRecord,
} from "../src/screens/secure/model";

const KDF = { alg: "argon2id", v: 1, salt: "c2FsdA==", params: { m: 65536, t: 3, p: 1 } };
const PREPARED = { kdf: KDF, wrappedMasterPassword: "pw", wrappedMasterRecovery: "rec", recoveryKey: "AAAA-BBBB", devicePublicKey: "pub", deviceWrappedMaster: "dw" };

test("a key document is read whole or not at all; broken device entries are left out", () => {
  const doc = { kdf: KDF, wrappedMasterPassword: "pw", wrappedMasterRecovery: "rec", devices: { "7": { publicKey: "p", wrappedMaster: "w" }, "8": { publicKey: "p" }, "9": "x" } };
  assert.deepEqual(keyDocOf(doc), { kdf: KDF, wrappedMasterPassword: "pw", wrappedMasterRecovery: "rec", devices: { "7": { publicKey: "p", wrappedMaster: "w" } } });
  assert.deepEqual(keyDocOf({ ...doc, devices: undefined })?.devices, {});
  const broken: unknown[] = [null, [], "x", { ...doc, kdf: "argon" }, { ...doc, wrappedMasterPassword: "" }, { ...doc, wrappedMasterRecovery: 3 }, { error: "no_keys" }];
  for (const b of broken) assert.equal(keyDocOf(b), null, JSON.stringify(b));
});

test("the set-up's answer becomes the service's document without the recovery key", () => {
  const p = preparedOf(PREPARED);
  assert.ok(p);
  const doc = setupDoc(p, 42);
  assert.deepEqual(doc, { kdf: KDF, wrappedMasterPassword: "pw", wrappedMasterRecovery: "rec", devices: { "42": { publicKey: "pub", wrappedMaster: "dw" } } });
  assert.ok(!JSON.stringify(doc).includes("AAAA-BBBB"));
  // No sync device, or no device key made: the document names no device.
  assert.deepEqual(setupDoc(p, null).devices, {});
  assert.deepEqual(setupDoc(preparedOf({ ...PREPARED, devicePublicKey: null, deviceWrappedMaster: null })!, 42).devices, {});
  // Half a device pair is none.
  assert.equal(preparedOf({ ...PREPARED, deviceWrappedMaster: null })?.devicePublicKey, null);
  assert.equal(preparedOf({ ...PREPARED, recoveryKey: "" }), null);
  assert.deepEqual(withoutDevice(doc, 42).devices, {});
  assert.deepEqual(withoutDevice(doc, 5).devices, doc.devices);
});

test("new passwords and recovery keys as typed", () => {
  const cases: [string, string, ReturnType<typeof passwordProblem>][] = [
    ["", "", "empty"],
    ["Uzun-Parola-42", "Uzun-Parola-4", "mismatch"],
    ["Uzun-Parola-42", "Uzun-Parola-42", null],
  ];
  for (const [a, b, want] of cases) assert.equal(passwordProblem(a, b), want);
  assert.equal(recoveryKeyTyped("  ABCD-EFGH\n IJKL\t-MNOP "), "ABCD-EFGHIJKL-MNOP");
});

test("vaults kept by the page: damaged storage reads as what can be kept", () => {
  const good = { name: "v-01", label: "Kişisel", kdf: { v: 1 }, ciphertext: "c", secrets: [{ id: "s1", label: "Wi-Fi", sealed: "x" }, { id: 2 }] };
  assert.deepEqual(vaultsOf(null), []);
  assert.deepEqual(vaultsOf("{not json"), []);
  assert.deepEqual(vaultsOf('{"name":"x"}'), []);
  const read = vaultsOf(JSON.stringify([good, { ...good, ciphertext: "other" }, { name: "", kdf: {}, ciphertext: "c" }, { name: "k", ciphertext: "c" }, { name: "v-02", label: " ", kdf: {}, ciphertext: "c" }]));
  // The second of the same name and the ones without a name or envelope are dropped; a blank label
  // reads as the name.
  assert.deepEqual(read, [
    { name: "v-01", label: "Kişisel", kdf: { v: 1 }, ciphertext: "c", secrets: [{ id: "s1", label: "Wi-Fi", sealed: "x" }] },
    { name: "v-02", label: "v-02", kdf: {}, ciphertext: "c", secrets: [] },
  ]);
});

test("vault names, secrets added and removed", () => {
  const v: VaultRecord = { name: "İş", label: "İş", kdf: {}, ciphertext: "c", secrets: [] };
  const vaults = [v];
  assert.equal(vaultNameProblem(vaults, "  "), "empty");
  assert.equal(vaultNameProblem(vaults, " İş "), "taken");
  assert.equal(vaultNameProblem(vaults, "iş"), null);
  const one = withSecret(vaults, "İş", { id: "a", label: "l", sealed: "s" });
  assert.deepEqual(one[0].secrets.map((s) => s.id), ["a"]);
  assert.deepEqual(withSecret(one, "yok", { id: "b", label: "l", sealed: "s" }), one);
  assert.deepEqual(withoutSecret(one, "İş", "a")[0].secrets, []);
  // The commands' name for a vault keeps to their letters: a-z, 0-9 and "-".
  assert.equal(vaultNameOf(new Uint8Array([0, 1, 0xab, 0xff, 16, 32, 64, 128, 9])), "v-0001abff10204080");
  assert.deepEqual(withVault(one, { ...v, ciphertext: "new" }).map((x) => [x.name, x.ciphertext, x.secrets.length]), [["İş", "new", 0]]);
});

test("this computer's wrap goes into the document only whole, beside the other devices' wraps", async () => {
  const { withDevice } = await import("../src/screens/secure/model");
  const doc = { kdf: { m: 1 }, wrappedMasterPassword: "p", wrappedMasterRecovery: "r", devices: { "9": { publicKey: "K9", wrappedMaster: "W9" } } };
  assert.deepEqual(withDevice(doc, 7, { publicKey: "K7", wrappedMaster: "W7", storedIn: "keyring" }), {
    ...doc, devices: { "9": { publicKey: "K9", wrappedMaster: "W9" }, "7": { publicKey: "K7", wrappedMaster: "W7" } },
  });
  // Replaced, not added twice, when this computer already had one.
  assert.deepEqual(withDevice(doc, 9, { publicKey: "K", wrappedMaster: "W" })?.devices, { "9": { publicKey: "K", wrappedMaster: "W" } });
  for (const half of [null, {}, { publicKey: "K" }, { wrappedMaster: "W" }, { publicKey: "", wrappedMaster: "W" }, { publicKey: 1, wrappedMaster: "W" }]) {
    assert.equal(withDevice(doc, 7, half), null, JSON.stringify(half));
  }
  assert.deepEqual(doc.devices, { "9": { publicKey: "K9", wrappedMaster: "W9" } });
});

test("a vault's new wrap replaces only its kdf, and an answer that is no envelope changes nothing", async () => {
  const { withKdf } = await import("../src/screens/secure/model");
  const vaults = [
    { name: "v-1", label: "A", kdf: { v: 1, salt: "s1" }, ciphertext: "c1", secrets: [{ id: "x", label: "X", sealed: "z" }] },
    { name: "v-2", label: "B", kdf: { v: 1, salt: "s2" }, ciphertext: "c2", secrets: [] },
  ];
  assert.deepEqual(withKdf(vaults, "v-1", { v: 1, salt: "new" }), [{ ...vaults[0], kdf: { v: 1, salt: "new" } }, vaults[1]]);
  for (const odd of [null, "kdf", [1], undefined]) assert.deepEqual(withKdf(vaults, "v-1", odd), vaults);
  assert.deepEqual(withKdf(vaults, "v-9", { v: 1 }), vaults);
});

test("access requests travel in the document only while one waits, and a grant replaces its request", () => {
  const base = keyDocOf({ kdf: KDF, wrappedMasterPassword: "pw", wrappedMasterRecovery: "rec", devices: { "7": { publicKey: "p7", wrappedMaster: "w7" } } })!;
  assert.equal("requests" in base, false);
  const asked = withRequest(base, 9, "p9", "Dizüstü");
  assert.deepEqual(asked.requests, { "9": { publicKey: "p9", name: "Dizüstü" } });
  // Read back from the service: broken entries and ids that are no numbers are left out.
  const read = keyDocOf({ ...asked, requests: { ...asked.requests, "10": { name: "no key" }, x: { publicKey: "px" }, "11": { publicKey: "p11", name: 3 } } })!;
  assert.deepEqual(read.requests, { "9": { publicKey: "p9", name: "Dizüstü" }, "11": { publicKey: "p11", name: null } });
  assert.deepEqual(requestsOf(read, 9).map((r) => r.deviceId), ["11"]);
  assert.deepEqual(requestsOf(read, 7).map((r) => r.deviceId), ["9", "11"]);
  assert.deepEqual(requestsOf(null, 7), []);
  const granted = withGrant(asked, "9", "p9", "w9");
  assert.deepEqual(granted.devices, { "7": { publicKey: "p7", wrappedMaster: "w7" }, "9": { publicKey: "p9", wrappedMaster: "w9" } });
  assert.equal("requests" in granted, false);
  assert.deepEqual(Object.keys(withoutRequest(read, 9).requests ?? {}), ["11"]);
  // Other steps keep a waiting request.
  assert.deepEqual(withoutDevice(read, 7).requests, read.requests);
});

test("a typed fingerprint counts by its digits", () => {
  const cases: [string, ReturnType<typeof fingerprintTyped>][] = [
    ["123 456 789 012", "ok"],
    ["123-456-789-012", "ok"],
    ["123456789012", "ok"],
    ["12345678901", "short"],
    ["", "short"],
    ["1234567890123", "long"],
  ];
  for (const [typed, want] of cases) assert.equal(fingerprintTyped(typed), want, typed);
});

test("the recovery key among a QR picture's texts", () => {
  assert.equal(recoveryFromCodes(["https://example.test/x", "ABCD-EFGH-1234"]), "ABCD-EFGH-1234");
  assert.equal(recoveryFromCodes([" ABCD-\nEFGH "]), "ABCD-EFGH");
  assert.equal(recoveryFromCodes(["only text"]), "onlytext");
  assert.equal(recoveryFromCodes(["", "  "]), null);
  assert.equal(recoveryFromCodes([]), null);
  const bytes = new Uint8Array(70000).map((_, i) => (i * 7) & 0xff);
  assert.equal(base64Of(bytes), Buffer.from(bytes).toString("base64"));
  assert.equal(base64Of(new Uint8Array()), "");
});
