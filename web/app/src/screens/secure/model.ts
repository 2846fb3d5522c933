// The Secure Area's pure parts: the key document the service keeps for the signed-in user, the set-up's
// document built from what the set-up answered, and the vaults with their sealed secrets that the page
// keeps on this computer.

// The service keeps the master key only wrapped: by the password, by the recovery key, and for each
// device that holds a device key, by that device's public key.
export interface DeviceWrap {
  readonly publicKey: string;
  readonly wrappedMaster: string;
}

// A device that asks for access: its public key, waiting for a device where the Secure Area is open to
// wrap the master key for it. Kept in the document only while one waits.
export interface AccessRequest {
  readonly publicKey: string;
  readonly name: string | null;
}

export interface KeyDoc {
  readonly kdf: Record<string, unknown>;
  readonly wrappedMasterPassword: string;
  readonly wrappedMasterRecovery: string;
  readonly devices: Readonly<Record<string, DeviceWrap>>;
  readonly requests?: Readonly<Record<string, AccessRequest>>;
}

function isObject(v: unknown): v is Record<string, unknown> {
  return typeof v === "object" && v !== null && !Array.isArray(v);
}

// A document of another shape is no key document (the page never guesses at half of one); devices
// whose entry is not whole are left out.
export function keyDocOf(body: unknown): KeyDoc | null {
  if (!isObject(body) || !isObject(body.kdf)) return null;
  if (typeof body.wrappedMasterPassword !== "string" || !body.wrappedMasterPassword) return null;
  if (typeof body.wrappedMasterRecovery !== "string" || !body.wrappedMasterRecovery) return null;
  const devices: Record<string, DeviceWrap> = {};
  if (isObject(body.devices)) {
    for (const [id, d] of Object.entries(body.devices)) {
      if (isObject(d) && typeof d.publicKey === "string" && d.publicKey && typeof d.wrappedMaster === "string" && d.wrappedMaster) {
        devices[id] = { publicKey: d.publicKey, wrappedMaster: d.wrappedMaster };
      }
    }
  }
  const requests: Record<string, AccessRequest> = {};
  if (isObject(body.requests)) {
    for (const [id, r] of Object.entries(body.requests)) {
      if (/^-?\d+$/.test(id) && isObject(r) && typeof r.publicKey === "string" && r.publicKey) {
        requests[id] = { publicKey: r.publicKey, name: typeof r.name === "string" && r.name ? r.name : null };
      }
    }
  }
  const doc = { kdf: body.kdf, wrappedMasterPassword: body.wrappedMasterPassword, wrappedMasterRecovery: body.wrappedMasterRecovery, devices };
  return Object.keys(requests).length ? { ...doc, requests } : doc;
}

// The same document asking, for this device, for access by its public key (a request of before
// replaced).
export function withRequest(doc: KeyDoc, deviceId: number, publicKey: string, name: string | null): KeyDoc {
  return { ...doc, requests: { ...(doc.requests ?? {}), [String(deviceId)]: { publicKey, name } } };
}

// The document without the device's request; the member goes when no request is left, so a document
// that never had one keeps its form.
export function withoutRequest(doc: KeyDoc, deviceId: number | string): KeyDoc {
  const requests = { ...(doc.requests ?? {}) };
  delete requests[String(deviceId)];
  const rest: KeyDoc = { kdf: doc.kdf, wrappedMasterPassword: doc.wrappedMasterPassword, wrappedMasterRecovery: doc.wrappedMasterRecovery, devices: doc.devices };
  return Object.keys(requests).length ? { ...rest, requests } : rest;
}

// Access given: the device's wrap kept under its id, its request gone.
export function withGrant(doc: KeyDoc, deviceId: string, publicKey: string, wrappedMaster: string): KeyDoc {
  const granted = withoutRequest(doc, deviceId);
  return { ...granted, devices: { ...granted.devices, [deviceId]: { publicKey, wrappedMaster } } };
}

export interface PendingRequest extends AccessRequest {
  readonly deviceId: string;
}

// The requests other devices made, in id order; this device's own is not one to answer here.
export function requestsOf(doc: KeyDoc | null, ownId: number | null): PendingRequest[] {
  if (!doc?.requests) return [];
  return Object.entries(doc.requests)
    .filter(([id]) => id !== String(ownId))
    .map(([deviceId, r]) => ({ deviceId, ...r }))
    .sort((a, b) => Number(a.deviceId) - Number(b.deviceId));
}

// What was typed of a fingerprint: its twelve digits are what count (the system compares digits only);
// `short` while fewer are typed, `long` when more.
export function fingerprintTyped(text: string): "ok" | "short" | "long" {
  const n = text.replace(/\D/g, "").length;
  return n === 12 ? "ok" : n < 12 ? "short" : "long";
}

// What secure_prepare_setup answers (the recovery key stays with the screen, never in the document).
export interface Prepared {
  readonly kdf: Record<string, unknown>;
  readonly wrappedMasterPassword: string;
  readonly wrappedMasterRecovery: string;
  readonly recoveryKey: string;
  readonly devicePublicKey: string | null;
  readonly deviceWrappedMaster: string | null;
}

export function preparedOf(answer: unknown): Prepared | null {
  if (!isObject(answer) || !isObject(answer.kdf)) return null;
  const { wrappedMasterPassword: p, wrappedMasterRecovery: r, recoveryKey: k } = answer;
  if (typeof p !== "string" || typeof r !== "string" || typeof k !== "string" || !p || !r || !k) return null;
  const pub = typeof answer.devicePublicKey === "string" && answer.devicePublicKey ? answer.devicePublicKey : null;
  const wrapped = typeof answer.deviceWrappedMaster === "string" && answer.deviceWrappedMaster ? answer.deviceWrappedMaster : null;
  return {
    kdf: answer.kdf,
    wrappedMasterPassword: p,
    wrappedMasterRecovery: r,
    recoveryKey: k,
    devicePublicKey: pub && wrapped ? pub : null,
    deviceWrappedMaster: pub && wrapped ? wrapped : null,
  };
}

export function setupDoc(p: Prepared, deviceId: number | null): KeyDoc {
  const devices: Record<string, DeviceWrap> = {};
  if (deviceId !== null && p.devicePublicKey && p.deviceWrappedMaster) {
    devices[String(deviceId)] = { publicKey: p.devicePublicKey, wrappedMaster: p.deviceWrappedMaster };
  }
  return { kdf: p.kdf, wrappedMasterPassword: p.wrappedMasterPassword, wrappedMasterRecovery: p.wrappedMasterRecovery, devices };
}

// The same document with this device's entry dropped (after its key was forgotten here).
export function withoutDevice(doc: KeyDoc, deviceId: number): KeyDoc {
  const devices = { ...doc.devices };
  delete devices[String(deviceId)];
  return { ...doc, devices };
}

// What the person typed for a new password, before the back end weighs it: the two must match.
export type PasswordProblem = "empty" | "mismatch" | null;

export function passwordProblem(password: string, again: string): PasswordProblem {
  if (!password) return "empty";
  if (password !== again) return "mismatch";
  return null;
}

// A recovery key as people copy it: spaces and line breaks from the copy dropped, the rest as typed
// (the back end reads the key and says when it is not one).
export function recoveryKeyTyped(text: string): string {
  return text.replace(/\s+/g, "");
}

// The recovery key among the texts of a QR picture: the first that reads as one (groups of letters and
// digits joined by dashes, blanks ignored), else the first text at all; the back end judges it.
export function recoveryFromCodes(texts: readonly string[]): string | null {
  const typed = texts.map(recoveryKeyTyped).filter((x) => x.length > 0);
  return typed.find((x) => /^[A-Za-z0-9]+(-[A-Za-z0-9]+)+$/.test(x)) ?? typed[0] ?? null;
}

// A file's bytes as the bare standard base64 the QR reader takes.
export function base64Of(bytes: Uint8Array): string {
  let bin = "";
  for (let i = 0; i < bytes.length; i += 0x8000) bin += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return btoa(bin);
}

// --- Vaults: each an envelope from vault_create and the texts sealed in it, kept by the back end.

export interface SealedSecret {
  readonly id: string;
  readonly label: string;
  readonly sealed: string;
}

// `name` is the vault's name for the vault commands (a-z, 0-9 and "-", made by the page); `label` is
// what the person called it.
export interface VaultRecord {
  readonly name: string;
  readonly label: string;
  readonly kdf: unknown;
  readonly ciphertext: string;
  readonly secrets: readonly SealedSecret[];
}

// The records in a text an earlier page kept in its own storage.
export function vaultsOf(raw: string | null): VaultRecord[] {
  if (!raw) return [];
  let parsed: unknown;
  try {
    parsed = JSON.parse(raw);
  } catch {
    return [];
  }
  return vaultRecordsOf(parsed);
}

// The records of a list (as vault_records answers): those of another shape, and a second of one name,
// are left out.
export function vaultRecordsOf(parsed: unknown): VaultRecord[] {
  if (!Array.isArray(parsed)) return [];
  const out: VaultRecord[] = [];
  const names = new Set<string>();
  for (const v of parsed) {
    if (!isObject(v) || typeof v.name !== "string" || !v.name || names.has(v.name)) continue;
    if (typeof v.ciphertext !== "string" || v.kdf === undefined || v.kdf === null) continue;
    const secrets: SealedSecret[] = [];
    if (Array.isArray(v.secrets)) {
      for (const s of v.secrets) {
        if (isObject(s) && typeof s.id === "string" && typeof s.label === "string" && typeof s.sealed === "string") secrets.push({ id: s.id, label: s.label, sealed: s.sealed });
      }
    }
    names.add(v.name);
    const label = typeof v.label === "string" && v.label.trim() ? v.label : v.name;
    out.push({ name: v.name, label, kdf: v.kdf, ciphertext: v.ciphertext, secrets });
  }
  return out;
}

export type VaultNameProblem = "empty" | "taken" | null;

export function vaultNameProblem(vaults: readonly VaultRecord[], label: string): VaultNameProblem {
  const n = label.trim();
  if (!n) return "empty";
  return vaults.some((v) => v.label === n) ? "taken" : null;
}

// A vault's name for the commands: "v-" and 16 hex digits from the given random bytes.
export function vaultNameOf(random: Uint8Array): string {
  return "v-" + [...random.slice(0, 8)].map((b) => b.toString(16).padStart(2, "0")).join("");
}

export function withVault(vaults: readonly VaultRecord[], v: VaultRecord): VaultRecord[] {
  return [...vaults.filter((x) => x.name !== v.name), v];
}

export function withoutVault(vaults: readonly VaultRecord[], name: string): VaultRecord[] {
  return vaults.filter((x) => x.name !== name);
}

export function withSecret(vaults: readonly VaultRecord[], name: string, secret: SealedSecret): VaultRecord[] {
  return vaults.map((v) => (v.name === name ? { ...v, secrets: [...v.secrets, secret] } : v));
}

export function withoutSecret(vaults: readonly VaultRecord[], name: string, id: string): VaultRecord[] {
  return vaults.map((v) => (v.name === name ? { ...v, secrets: v.secrets.filter((s) => s.id !== id) } : v));
}

// The vault with its key wrapped anew (its passphrase changed): the envelope `vault_rewrap` answered; the
// rest of the record, what its key sealed, stays.
export function withKdf(vaults: readonly VaultRecord[], name: string, kdf: unknown): VaultRecord[] {
  if (!isObject(kdf)) return [...vaults];
  return vaults.map((v) => (v.name === name ? { ...v, kdf } : v));
}

// The same document with this device's wrap set (this computer remembered again): the answer of
// `secure_device_self`, refused when it is not whole, since a half entry would lock this computer out.
export function withDevice(doc: KeyDoc, deviceId: number, answer: unknown): KeyDoc | null {
  if (!isObject(answer) || typeof answer.publicKey !== "string" || !answer.publicKey || typeof answer.wrappedMaster !== "string" || !answer.wrappedMaster) return null;
  return { ...doc, devices: { ...doc.devices, [String(deviceId)]: { publicKey: answer.publicKey, wrappedMaster: answer.wrappedMaster } } };
}
