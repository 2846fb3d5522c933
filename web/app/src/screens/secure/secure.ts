// The Secure Area's state and its roads: status from secure_info, the key document from the service
// (through secure_api, which adds this device's credentials), set-up, the three ways to unlock, and lock.
import { aboutStore, loadAbout } from "../../core/about";
import { call } from "../../core/bridge";
import { shownError, type Shown } from "../../core/errors";
import { t } from "../../core/i18n";
import { Store } from "../../core/store";
import {
  base64Of,
  keyDocOf,
  preparedOf,
  recoveryFromCodes,
  setupDoc,
  withDevice,
  withGrant,
  withoutDevice,
  withoutRequest,
  withRequest,
  type KeyDoc,
  type PendingRequest,
  type Prepared,
} from "./model";
import { TEXTS } from "./texts";

export interface SecureInfo {
  readonly unlocked: boolean;
  readonly deviceId: number | null;
  readonly hasDeviceKey: boolean;
  readonly verifyPending: boolean;
}

export type SecurePhase = "loading" | "signedOut" | "failed" | "notSetUp" | "locked" | "unlocked";

export interface SecureView {
  readonly phase: SecurePhase;
  readonly info: SecureInfo | null;
  readonly doc: KeyDoc | null;
  readonly error: Shown | null;
  // The code to compare after a device unlock whose grant came from another device.
  readonly verifyCode: string | null;
}

export const secureStore = new Store<SecureView>({ phase: "loading", info: null, doc: null, error: null, verifyCode: null });

const KEYS_PATH = "/secure-area/keys";

class SecureFailure extends Error {
  readonly code: string;
  constructor(code: string, message: string) {
    super(message);
    this.code = code;
  }
}

async function token(): Promise<string> {
  const answer = (await call("auth_token_get", {})) as { token?: unknown };
  if (typeof answer.token !== "string" || !answer.token) throw new SecureFailure("signed_out", t(TEXTS.signedOut));
  return answer.token;
}

interface ApiAnswer {
  status: number;
  body: unknown;
}

async function api(method: "GET" | "PUT", body?: KeyDoc, signal?: AbortSignal): Promise<ApiAnswer> {
  const tk = await token();
  const args = body === undefined ? { token: tk, method, path: KEYS_PATH } : { token: tk, method, path: KEYS_PATH, body };
  const answer = (await call("secure_api", args, { signal })) as { status?: unknown; body?: unknown };
  return { status: typeof answer.status === "number" ? answer.status : 0, body: answer.body ?? null };
}

function serviceFailure(a: ApiAnswer): SecureFailure {
  const b = a.body as { error?: unknown; message?: unknown } | null;
  const code = b && typeof b.error === "string" ? b.error : `http_${a.status}`;
  const message = b && typeof b.message === "string" ? `${code}: ${b.message}` : code;
  return new SecureFailure(code, t(TEXTS.serviceSaid, a.status, message));
}

function infoOf(v: unknown): SecureInfo {
  const r = (v ?? {}) as Record<string, unknown>;
  return {
    unlocked: r.unlocked === true,
    deviceId: typeof r.deviceId === "number" ? r.deviceId : null,
    hasDeviceKey: r.hasDeviceKey === true,
    verifyPending: r.verifyPending === true,
  };
}

function phaseOf(info: SecureInfo, doc: KeyDoc | null): SecurePhase {
  if (info.unlocked) return "unlocked";
  return doc ? "locked" : "notSetUp";
}

// Reads everything again: after every step, and when the screen opens (a lock may come from elsewhere:
// signing out, a remote control session).
export async function loadSecure(): Promise<void> {
  try {
    const about = aboutStore.get() ?? (await loadAbout());
    await call("secure_init", { api: about.serviceUrl });
    const info = infoOf(await call("secure_info", {}));
    let doc: KeyDoc | null = null;
    try {
      const got = await api("GET");
      if (got.status === 200) {
        doc = keyDocOf(got.body);
        if (!doc) throw new SecureFailure("bad_answer", t(TEXTS.badDoc));
      } else if (got.status !== 404) {
        throw serviceFailure(got);
      }
    } catch (e) {
      if (e instanceof SecureFailure && e.code === "signed_out") {
        secureStore.set({ phase: "signedOut", info, doc: null, error: null, verifyCode: null });
        return;
      }
      throw e;
    }
    secureStore.set((v) => ({ phase: phaseOf(info, doc), info, doc, error: null, verifyCode: info.verifyPending ? v.verifyCode : null }));
  } catch (e) {
    secureStore.set((v) => ({ ...v, phase: "failed", error: shownError(e) }));
  }
}

export async function passwordScore(password: string): Promise<number> {
  const s = await call("secure_password_score", { password });
  return typeof s === "number" ? s : 0;
}

export async function prepareSetup(password: string, remember: boolean, signal: AbortSignal): Promise<Prepared> {
  const answer = await call("secure_prepare_setup", { password, remember }, { signal });
  const p = preparedOf(answer);
  if (!p) throw new SecureFailure("bad_answer", t(TEXTS.badPrepared));
  return p;
}

// The service keeps the wrapped keys first; only then does this computer keep the key. A set-up the
// service did not take stays waiting, so the person can try again or cancel it.
export async function finishSetup(p: Prepared, signal: AbortSignal): Promise<void> {
  const info = secureStore.get().info;
  const doc = setupDoc(p, info?.deviceId ?? null);
  const put = await api("PUT", doc, signal);
  if (put.status < 200 || put.status >= 300) throw serviceFailure(put);
  await call("secure_commit_setup", {}, { signal });
  await loadSecure();
}

export async function cancelSetup(): Promise<void> {
  await call("secure_discard_setup", {});
}

function needDoc(): KeyDoc {
  const doc = secureStore.get().doc;
  if (!doc) throw new SecureFailure("not_set_up", t(TEXTS.notSetUpYet));
  return doc;
}

export async function unlockWithPassword(password: string, signal: AbortSignal): Promise<void> {
  const doc = needDoc();
  await call("secure_unlock_password", { kdf: doc.kdf, wrappedMasterPassword: doc.wrappedMasterPassword, password }, { signal });
  await loadSecure();
}

export async function unlockWithRecovery(recoveryKey: string, signal: AbortSignal): Promise<void> {
  const doc = needDoc();
  await call("secure_unlock_recovery", { wrappedMasterRecovery: doc.wrappedMasterRecovery, recoveryKey }, { signal });
  await loadSecure();
}

export function deviceWrap(view: SecureView): string | null {
  const id = view.info?.deviceId;
  if (id === null || id === undefined || !view.info?.hasDeviceKey) return null;
  return view.doc?.devices[String(id)]?.wrappedMaster ?? null;
}

export async function unlockWithDevice(signal: AbortSignal): Promise<void> {
  const wrapped = deviceWrap(secureStore.get());
  if (!wrapped) throw new SecureFailure("no_key", t(TEXTS.noDeviceKey));
  const answer = (await call("secure_unlock_device", { wrappedMaster: wrapped }, { signal })) as { status?: unknown; code?: unknown };
  if (answer.status === "verify" && typeof answer.code === "string") {
    secureStore.set((v) => ({ ...v, verifyCode: answer.code as string }));
    return;
  }
  if (answer.status === "mismatch") throw new SecureFailure("mismatch", t(TEXTS.deviceMismatch));
  if (answer.status === "no_key") throw new SecureFailure("no_key", t(TEXTS.noDeviceKey));
  await loadSecure();
}

export async function confirmVerify(same: boolean): Promise<void> {
  await call("secure_confirm_verify", { same });
  secureStore.set((v) => ({ ...v, verifyCode: null }));
  await loadSecure();
}

// A new recovery key: the service's document takes its wrap first, then the key is shown once; until
// then the old key stays the one that opens the Secure Area.
export async function newRecoveryKey(signal: AbortSignal): Promise<string> {
  const doc = needDoc();
  const answer = (await call("secure_new_recovery", {}, { signal })) as { wrappedMasterRecovery?: unknown; recoveryKey?: unknown };
  if (typeof answer.wrappedMasterRecovery !== "string" || typeof answer.recoveryKey !== "string") throw new SecureFailure("bad_answer", t(TEXTS.badPrepared));
  const next = { ...doc, wrappedMasterRecovery: answer.wrappedMasterRecovery };
  const put = await api("PUT", next, signal);
  if (put.status < 200 || put.status >= 300) throw serviceFailure(put);
  secureStore.set((v) => ({ ...v, doc: next }));
  return answer.recoveryKey;
}

export async function changePassword(password: string, signal: AbortSignal): Promise<void> {
  const doc = needDoc();
  const answer = (await call("secure_rewrap_password", { password }, { signal })) as { kdf?: unknown; wrappedMasterPassword?: unknown };
  if (!answer.kdf || typeof answer.kdf !== "object" || typeof answer.wrappedMasterPassword !== "string") throw new SecureFailure("bad_answer", t(TEXTS.badPrepared));
  const next = { ...doc, kdf: answer.kdf as Record<string, unknown>, wrappedMasterPassword: answer.wrappedMasterPassword };
  const put = await api("PUT", next, signal);
  if (put.status < 200 || put.status >= 300) throw serviceFailure(put);
  secureStore.set((v) => ({ ...v, doc: next }));
}

// Locking closes the vaults too: nothing of the Secure Area stays open behind the lock.
export async function lockSecure(): Promise<void> {
  await call("secure_lock", {});
  await call("vault_lock", {});
  await loadSecure();
}

// This computer remembered again (after its key was forgotten, or when it was set up without it): its
// device key, made here if there is none, wraps the open key, and the service's document takes the
// wrap; from then on the Secure Area opens here without the password.
export async function rememberDevice(signal: AbortSignal): Promise<void> {
  const view = secureStore.get();
  const doc = needDoc();
  const id = view.info?.deviceId;
  if (id === null || id === undefined) throw new SecureFailure("no_device", t(TEXTS.noDevice));
  const next = withDevice(doc, id, await call("secure_device_self", {}, { signal }));
  if (!next) throw new SecureFailure("bad_answer", t(TEXTS.badPrepared));
  const put = await api("PUT", next, signal);
  if (put.status < 200 || put.status >= 300) throw serviceFailure(put);
  await loadSecure();
}

// This computer's device key is removed here and its wrap taken off the service's document; the
// Secure Area then opens here only with the password or the recovery key.
export async function forgetDevice(signal: AbortSignal): Promise<void> {
  const view = secureStore.get();
  await call("secure_forget_device", {}, { signal });
  await call("vault_lock", {});
  const id = view.info?.deviceId;
  if (view.doc && id !== null && id !== undefined && view.doc.devices[String(id)]) {
    const put = await api("PUT", withoutDevice(view.doc, id), signal);
    if (put.status < 200 || put.status >= 300) throw serviceFailure(put);
  }
  await loadSecure();
}

// --- Access for another of the person's devices: the new device asks with its public key through the
// service's document; a device where the Secure Area is open wraps the master key for that key once the
// person typed the fingerprint the new device shows, and both show a code to compare.

export interface OwnKey {
  readonly publicKey: string;
  readonly fingerprint: string;
}

export async function ownDeviceKey(): Promise<OwnKey> {
  const answer = (await call("secure_device_public_key", {})) as { publicKey?: unknown; fingerprint?: unknown };
  if (typeof answer.publicKey !== "string" || typeof answer.fingerprint !== "string") throw new SecureFailure("bad_answer", t(TEXTS.badPrepared));
  return { publicKey: answer.publicKey, fingerprint: answer.fingerprint };
}

// The document as the service holds it now: another device may have changed it since this screen read it.
async function freshDoc(signal: AbortSignal): Promise<KeyDoc> {
  const got = await api("GET", undefined, signal);
  if (got.status !== 200) throw serviceFailure(got);
  const doc = keyDocOf(got.body);
  if (!doc) throw new SecureFailure("bad_answer", t(TEXTS.badDoc));
  return doc;
}

async function putDoc(doc: KeyDoc, signal: AbortSignal): Promise<void> {
  const put = await api("PUT", doc, signal);
  if (put.status < 200 || put.status >= 300) throw serviceFailure(put);
  secureStore.set((v) => ({ ...v, doc }));
}

function ownId(): number {
  const id = secureStore.get().info?.deviceId;
  if (id === null || id === undefined) throw new SecureFailure("no_device", t(TEXTS.noDevice));
  return id;
}

export async function requestAccess(signal: AbortSignal): Promise<OwnKey> {
  const id = ownId();
  const key = await ownDeviceKey();
  const config = (await call("sync_config", {})) as { name?: unknown } | null;
  const name = config && typeof config.name === "string" && config.name ? config.name : null;
  await putDoc(withRequest(await freshDoc(signal), id, key.publicKey, name), signal);
  return key;
}

export async function withdrawRequest(signal: AbortSignal): Promise<void> {
  const id = ownId();
  await putDoc(withoutRequest(await freshDoc(signal), id), signal);
}

// The wrap is stored only for the key the person confirmed: a request withdrawn or made again with
// another key meanwhile is not answered with it.
export async function grantAccess(req: PendingRequest, fingerprint: string, signal: AbortSignal): Promise<string> {
  const answer = (await call("secure_wrap_for", { publicKey: req.publicKey, fingerprint }, { signal })) as { wrappedMaster?: unknown; verifyCode?: unknown };
  if (typeof answer.wrappedMaster !== "string" || !answer.wrappedMaster || typeof answer.verifyCode !== "string") throw new SecureFailure("bad_answer", t(TEXTS.badPrepared));
  const doc = await freshDoc(signal);
  if (doc.requests?.[req.deviceId]?.publicKey !== req.publicKey) throw new SecureFailure("request_gone", t(TEXTS.requestGone));
  await putDoc(withGrant(doc, req.deviceId, req.publicKey, answer.wrappedMaster), signal);
  return answer.verifyCode;
}

export async function declineRequest(req: PendingRequest, signal: AbortSignal): Promise<void> {
  await putDoc(withoutRequest(await freshDoc(signal), req.deviceId), signal);
}

// The recovery key read from a picture of its QR code (a file picked or dropped).
export async function recoveryKeyFromPicture(file: Blob, signal: AbortSignal): Promise<string> {
  const bytes = new Uint8Array(await file.arrayBuffer());
  const texts = await call("qr_decode", { imageBase64: base64Of(bytes) }, { signal });
  const key = recoveryFromCodes(Array.isArray(texts) ? texts.filter((x): x is string => typeof x === "string") : []);
  if (!key) throw new SecureFailure("no_code", t(TEXTS.qrNone));
  return key;
}
