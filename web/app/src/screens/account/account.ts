// The account: who is signed in on this computer, and this computer's registration as a sync device.
// The session token lives only in the back end's secret store (auth_token_*); the page holds it in
// memory while it attaches sync, never in its state or on screen.
import { loadAbout } from "../../core/about";
import { call, on } from "../../core/bridge";
import { shownError, type Shown } from "../../core/errors";
import { serviceRequest, ServiceError } from "../../core/service";
import { Store } from "../../core/store";
import { go, routeOf } from "../../shell/router";
import { recordsOf, sessionCheckOf, type FoundRecord } from "./model";

export interface User {
  readonly id: number;
  readonly username: string;
  readonly email: string | null;
}

export interface Device {
  readonly id: number;
  readonly name: string | null;
  readonly slug: string | null;
}

export type Phase = "starting" | "signedOut" | "signedIn";

export interface AccountState {
  readonly phase: Phase;
  readonly user: User | null;
  // Signed in, but the service did not answer at start: the account is shown as it was, and checked again.
  readonly offline: boolean;
  readonly device: Device | null;
  readonly registration: { readonly state: "idle" | "pending" | "failed" | "unlinked"; readonly error: Shown | null };
  readonly notice: "expired" | "signedOut" | null;
  readonly startError: Shown | null;
}

export const initialAccount: AccountState = {
  phase: "starting",
  user: null,
  offline: false,
  device: null,
  registration: { state: "idle", error: null },
  notice: null,
  startError: null,
};

export const accountStore = new Store<AccountState>(initialAccount);

let serviceBase = "";

export function userOf(body: Record<string, unknown>): User | null {
  const u = body.user;
  if (!u || typeof u !== "object") return null;
  const r = u as Record<string, unknown>;
  if (!Number.isSafeInteger(r.id) || typeof r.username !== "string") return null;
  return { id: r.id as number, username: r.username, email: typeof r.email === "string" ? r.email : null };
}

export function deviceOf(config: unknown): Device | null {
  if (!config || typeof config !== "object") return null;
  const c = config as Record<string, unknown>;
  if (!Number.isSafeInteger(c.deviceId)) return null;
  return {
    id: c.deviceId as number,
    name: typeof c.name === "string" ? c.name : null,
    slug: typeof c.slug === "string" ? c.slug : null,
  };
}

interface TokenAnswer {
  available: boolean;
  token: string | null;
  pending: boolean;
}

// The secret store may still be opening at start (pending, while it waits for the desktop's keyring):
// the token is asked for again, less often as time goes on, for as long as the store waits itself.
export const TOKEN_WAIT_MS = 150_000;

async function storedToken(): Promise<string | null> {
  const until = Date.now() + TOKEN_WAIT_MS;
  for (let pause = 250; ; pause = Math.min(2000, pause * 2)) {
    const answer = (await call("auth_token_get", {})) as TokenAnswer;
    if (!answer.pending || Date.now() >= until) return answer.available ? answer.token : null;
    await new Promise((r) => setTimeout(r, pause));
  }
}

// The account the service last confirmed for the stored session, kept beside the page: a start while the
// service does not answer shows whose session it is, and syncs this computer's folders for them meanwhile.
const KNOWN_USER_KEY = "velorn.account.user";

function rememberUser(user: User): void {
  try {
    localStorage.setItem(KNOWN_USER_KEY, JSON.stringify(user));
  } catch {
    // No storage for the page: an offline start shows the session without a name.
  }
}

function forgetUser(): void {
  try {
    localStorage.removeItem(KNOWN_USER_KEY);
  } catch {
    // Nothing was kept.
  }
}

function knownUser(): User | null {
  try {
    const kept = localStorage.getItem(KNOWN_USER_KEY);
    return kept ? userOf({ user: JSON.parse(kept) as unknown }) : null;
  } catch {
    return null;
  }
}

// Binds sync to the user, registers this computer as a sync device when it is not one yet (only with
// `register`: not while the service does not answer), and starts sync. A failure of the registration is
// kept beside the account (with a way to try again); the sign-in stays.
async function attach(token: string, user: User, register = true): Promise<void> {
  accountStore.set((s) => ({ ...s, registration: { state: "pending", error: null } }));
  try {
    await call("sync_bind_user", { token, api: serviceBase, userId: user.id, username: user.username });
    let device = deviceOf(await call("sync_config", {}));
    if (!device && !register) {
      accountStore.set((s) => ({ ...s, device: null, registration: { state: "idle", error: null } }));
      return;
    }
    if (!device) {
      const [name, platform] = await Promise.all([call("app_hostname", {}), call("app_platform", {})]);
      device = deviceOf(
        await call("sync_register", {
          token,
          api: serviceBase,
          name: String(name),
          platform: String(platform).split("-")[0] || "linux",
          roots: [],
        }),
      );
    }
    await call("sync_start", { token, api: serviceBase });
    accountStore.set((s) => ({ ...s, device, registration: { state: "idle", error: null } }));
  } catch (e) {
    accountStore.set((s) => ({ ...s, registration: { state: "failed", error: shownError(e) } }));
  }
}

// Signed in while the service did not answer: it is asked again by itself, less often as time goes on,
// until it answers; then the account goes on as after a start with the service there.
export const RECHECK_FIRST_MS = 5_000;
export const RECHECK_MAX_MS = 60_000;
let recheckTimer: ReturnType<typeof setTimeout> | null = null;
let recheckPause = RECHECK_FIRST_MS;

function stopRecheck(): void {
  if (recheckTimer !== null) clearTimeout(recheckTimer);
  recheckTimer = null;
  recheckPause = RECHECK_FIRST_MS;
}

function scheduleRecheck(): void {
  if (recheckTimer !== null) return;
  const pause = recheckPause;
  recheckPause = Math.min(RECHECK_MAX_MS, recheckPause * 2);
  recheckTimer = setTimeout(() => {
    recheckTimer = null;
    void recheck();
  }, pause);
}

// Where the person was when the service stopped taking the session: they come back there once signed in.
let returnTo: string | null = null;
// The account whose session ended mid-use, kept until the next sign-in (beside the page too, so a
// restart still knows): another account signing in then ends what this one left on the computer, as a
// sign-out would have.
const ENDED_USER_KEY = "velorn.account.ended";

function keepEndedUser(user: User | null): void {
  try {
    if (user) localStorage.setItem(ENDED_USER_KEY, JSON.stringify(user));
    else localStorage.removeItem(ENDED_USER_KEY);
  } catch {
    // No storage for the page: only this page remembers it.
  }
}

function keptEndedUser(): User | null {
  try {
    const kept = localStorage.getItem(ENDED_USER_KEY);
    return kept ? userOf({ user: JSON.parse(kept) as unknown }) : null;
  } catch {
    return null;
  }
}

let endedUser: User | null = keptEndedUser();

// The service no longer takes the session: the person is signed out on this computer as by a sign-out
// (sync stops; links, listens, microphones, shares, the voice room and what they unlocked end; the token
// goes), except that the paused uploads stay for them to take up once signed in again.
async function sessionEnded(): Promise<void> {
  stopRecheck();
  forgetUser();
  const s = accountStore.get();
  if (s.phase !== "signedIn") return;
  endedUser = s.user;
  keepEndedUser(endedUser);
  const here = routeOf(location.hash);
  returnTo = here && here !== "account" ? here : null;
  accountStore.set((a) => ({ ...a, phase: "signedOut", user: null, offline: false, notice: "expired", startError: null }));
  go("account");
  try {
    await call("sync_stop", { reason: "signed_out" });
    if ((await call("auth_token_clear", { ended: true })) !== true) throw new ServiceError("unavailable", 0);
  } catch (e) {
    accountStore.set((a) => ({ ...a, startError: shownError(e) }));
  }
}

// The service refused a request of this session (an upload's or a download's 401, or any back-end
// feature's, "auth:session-refused"): asked once whether the session still holds. When it does not, the
// person is taken to sign in again; what was paused for it (an upload kept to be resumed) stays for them.
// A session the service confirmed a moment ago is not asked about again for each refusal after it.
export const REFUSAL_RECHECK_MS = 10_000;
let checking = false;
let heldAt = -Infinity;
export async function sessionRefused(): Promise<void> {
  if (checking || accountStore.get().phase !== "signedIn") return;
  if (performance.now() - heldAt < REFUSAL_RECHECK_MS) return;
  checking = true;
  try {
    const token = await storedToken();
    if (!token) return;
    await serviceRequest(serviceBase, "/api/auth/me", { method: "GET", token });
    heldAt = performance.now();
  } catch (e) {
    if (e instanceof ServiceError && sessionCheckOf(e.status) === "ended") await sessionEnded();
  } finally {
    checking = false;
  }
}

async function recheck(): Promise<void> {
  const s = accountStore.get();
  if (s.phase !== "signedIn" || !s.offline) return;
  const token = await storedToken().catch(() => null);
  if (!token) return;
  let user: User | null;
  try {
    user = userOf((await serviceRequest(serviceBase, "/api/auth/me", { method: "GET", token })).body);
  } catch (e) {
    const check = e instanceof ServiceError ? sessionCheckOf(e.status) : "failed";
    if (check === "ended") {
      await sessionEnded();
      return;
    }
    // Asked again all the same: an answer that cannot be read now may be one the service mends.
    if (check === "failed") accountStore.set((a) => ({ ...a, startError: shownError(e) }));
    scheduleRecheck();
    return;
  }
  const was = accountStore.get();
  if (!user || was.phase !== "signedIn") {
    scheduleRecheck();
    return;
  }
  stopRecheck();
  rememberUser(user);
  accountStore.set((a) => ({ ...a, user, offline: false, startError: null }));
  // Attached while the service was away, as the same account and with this computer's device: sync runs.
  if (was.user?.id === user.id && was.device && was.registration.state === "idle") return;
  await attach(token, user);
}

export async function restore(): Promise<void> {
  stopRecheck();
  accountStore.set((s) => ({ ...s, phase: "starting", startError: null }));
  try {
    const about = await loadAbout();
    serviceBase = about.serviceUrl;
    const token = await storedToken();
    if (!token) {
      accountStore.set((s) => ({ ...s, phase: "signedOut" }));
      return;
    }
    let user: User | null = null;
    try {
      user = userOf((await serviceRequest(serviceBase, "/api/auth/me", { method: "GET", token })).body);
    } catch (e) {
      const check = e instanceof ServiceError ? sessionCheckOf(e.status) : "failed";
      if (check === "failed") throw e;
      if (check === "ended") {
        forgetUser();
        await call("auth_token_clear", {});
        accountStore.set((s) => ({ ...s, phase: "signedOut", user: null, notice: "expired" }));
        // Where the person signs in again, told why.
        if (routeOf(location.hash) !== "account") go("account");
        return;
      }
      // No answer: still signed in on this computer, as the account the service last named, whose
      // folders sync meanwhile; the device as sync last knew it.
      const known = knownUser();
      if (known) {
        accountStore.set((s) => ({ ...s, phase: "signedIn", offline: true, user: known }));
        scheduleRecheck();
        await attach(token, known, false);
        return;
      }
      const device = deviceOf(await call("sync_config", {}).catch(() => null));
      accountStore.set((s) => ({ ...s, phase: "signedIn", offline: true, device }));
      scheduleRecheck();
      return;
    }
    if (!user) throw new ServiceError("bad_answer", 200);
    rememberUser(user);
    accountStore.set((s) => ({ ...s, phase: "signedIn", user, offline: false }));
    await attach(token, user);
  } catch (e) {
    accountStore.set((s) => ({ ...s, phase: s.phase === "starting" ? "signedOut" : s.phase, startError: shownError(e) }));
  }
}

export async function signIn(login: string, password: string, signal: AbortSignal): Promise<void> {
  const answer = await serviceRequest(serviceBase, "/api/auth/sign-in", { method: "POST", body: { login, password }, signal });
  const token = typeof answer.body.token === "string" ? answer.body.token : "";
  const user = userOf(answer.body);
  if (!token || !user) throw new ServiceError("bad_answer", answer.status);
  // Another account than the one whose session ended: what that one left (its kept uploads, its links,
  // its unlocked areas) goes first, as its sign-out would have ended it.
  if (endedUser && endedUser.id !== user.id) {
    await call("sync_stop", { reason: "signed_out" }, { signal });
    const cleared = await call("auth_token_clear", {}, { signal });
    if (cleared !== true) throw new ServiceError("unavailable", 0);
    returnTo = null;
  }
  endedUser = null;
  keepEndedUser(null);
  const stored = await call("auth_token_set", { token }, { signal });
  if (stored !== "stored") throw new ServiceError(String(stored), 0);
  stopRecheck();
  rememberUser(user);
  // Another account may have been signed in before: its device is not this one's.
  accountStore.set((s) => ({ ...s, phase: "signedIn", user, offline: false, notice: null, startError: null, device: null, registration: { state: "pending", error: null } }));
  const back = returnTo;
  returnTo = null;
  if (back) go(back);
  void attach(token, user);
}

export async function retryRegistration(): Promise<void> {
  const token = await storedToken();
  const user = accountStore.get().user;
  if (token && user) await attach(token, user);
}

// Signing out stops sync and removes the session token from this computer; the device's registration,
// its folders and their files stay, for the next sign-in.
export async function signOut(signal: AbortSignal): Promise<void> {
  stopRecheck();
  const token = await storedToken();
  if (token) {
    await serviceRequest(serviceBase, "/api/auth/sign-out", { method: "POST", token, signal }).catch(() => {});
  }
  await call("sync_stop", { reason: "signed_out" }, { signal });
  const cleared = await call("auth_token_clear", {}, { signal });
  if (cleared !== true) throw new ServiceError("unavailable", 0);
  forgetUser();
  // What an ended session left went with the sign-out.
  endedUser = null;
  keepEndedUser(null);
  accountStore.set((s) => ({ ...s, phase: "signedOut", user: null, device: null, offline: false, notice: "signedOut", registration: { state: "idle", error: null } }));
}

// Unlinking ends this computer's part in sync: its registration, its folder list and its index go from
// this computer; the files stay. Registered again, it becomes a new sync device.
export async function unlinkDevice(signal: AbortSignal): Promise<void> {
  await call("sync_unlink", {}, { signal });
  accountStore.set((s) => ({ ...s, device: null, registration: { state: "unlinked", error: null } }));
}

async function tokenOrFail(): Promise<string> {
  const token = await storedToken();
  if (!token) throw new ServiceError("unauthorized", 401);
  return token;
}

function rekeyArgs(token: string, deviceId: number, emailCode: string) {
  const code = emailCode.trim();
  return code ? { token, api: serviceBase, deviceId, emailCode: code } : { token, api: serviceBase, deviceId };
}

// A new device key for this computer's own record: the service hands one out, the old one stops
// working, and sync goes on with the new one. An account that asks for its e-mail code refuses the
// first try with "email_code_required"; the screen then asks for the code and tries again with it.
export async function renewDeviceKey(deviceId: number, emailCode: string, signal: AbortSignal): Promise<void> {
  const token = await tokenOrFail();
  const config = await call("sync_rekey", rekeyArgs(token, deviceId, emailCode), { signal });
  const device = deviceOf(config);
  if (device) accountStore.set((s) => ({ ...s, device }));
}

// The service's records of devices that carry this computer's fingerprint: after this computer was
// unlinked, or its registration lost, it can become that device again instead of a new one.
export async function findRecords(signal: AbortSignal): Promise<FoundRecord[]> {
  const token = await tokenOrFail();
  return recordsOf(await call("sync_resume", { token, api: serviceBase }, { signal }));
}

// This computer attached again to one of its records: a new key for that record, then sync started
// under it as after a sign-in.
export async function attachToRecord(deviceId: number, emailCode: string, signal: AbortSignal): Promise<void> {
  const token = await tokenOrFail();
  await call("sync_rekey", rekeyArgs(token, deviceId, emailCode), { signal });
  const user = accountStore.get().user;
  if (user) await attach(token, user);
  else {
    const device = deviceOf(await call("sync_config", {}));
    accountStore.set((s) => ({ ...s, device, registration: { state: "idle", error: null } }));
  }
  const failed = accountStore.get().registration;
  if (failed.state === "failed" && failed.error) throw new Error(failed.error.message);
}

export async function loadFingerprint(): Promise<string> {
  return String(await call("sync_fingerprint", {}));
}

export function startAccount(): void {
  on("auth:session-refused", () => void sessionRefused());
  on("sync:device-ready", () => {
    void call("sync_config", {}).then((c) => {
      const device = deviceOf(c);
      if (device) accountStore.set((s) => ({ ...s, device }));
    });
  });
  void restore();
}
