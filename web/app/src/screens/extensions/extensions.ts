// The installed extensions: listed by ext_list, again on every "ext:changed"; checked against the
// service with ext_refresh under the signed-in user's session.
import { aboutStore, loadAbout } from "../../core/about";
import { call, on } from "../../core/bridge";
import { shownError, type Shown } from "../../core/errors";
import { Store } from "../../core/store";
import { accountStore } from "../account/account";
import { entriesOf, newPermissions, preparedPermissions, type ExtEntry } from "./model";

export interface ExtView {
  readonly loaded: boolean;
  readonly entries: readonly ExtEntry[];
  readonly error: Shown | null;
  // The extension whose page is open in the screen.
  readonly openId: string | null;
}

export const extStore = new Store<ExtView>({ loaded: false, entries: [], error: null, openId: null });

export async function loadExtensions(): Promise<void> {
  try {
    const entries = entriesOf(await call("ext_list", {}));
    extStore.set((v) => ({ ...v, loaded: true, entries, error: null, openId: entries.some((e) => e.id === v.openId) ? v.openId : null }));
  } catch (e) {
    extStore.set((v) => ({ ...v, loaded: true, error: shownError(e) }));
  }
}

// The extension runtime works for the signed-in user: its session is opened before asking the service.
// Programs' sign-in requests go through the same session.
export async function openSession(): Promise<void> {
  const user = accountStore.get().user;
  // Nobody signed in: nothing to open, and the secret store is not asked (it may wait for a keyring).
  if (!user) return;
  const answer = (await call("auth_token_get", {})) as { token?: unknown };
  if (typeof answer.token !== "string" || !answer.token) return;
  const about = aboutStore.get() ?? (await loadAbout());
  await call("ext_session", { token: answer.token, api: about.serviceUrl, userId: user.id });
}

export async function refreshExtensions(): Promise<void> {
  await openSession();
  await call("ext_refresh", {});
  await loadExtensions();
}

// What an update asks for beyond the installed version, after checking the new version's package.
export async function checkUpdate(e: ExtEntry): Promise<string[]> {
  if (!e.pendingVersion) return [];
  const next = preparedPermissions(await call("ext_prepare", { id: e.id, version: e.pendingVersion }));
  const now = preparedPermissions(await call("ext_prepare", { id: e.id, version: e.version }));
  return newPermissions(now ?? [], next ?? []);
}

export async function revokeHost(extId: string, host: string): Promise<void> {
  await call("ext_host_revoke", { extId, host });
}

export async function rememberedDomains(id: string): Promise<string[]> {
  const answer = await call("ext_browser_domains", { id });
  return Array.isArray(answer) ? answer.filter((d): d is string => typeof d === "string") : [];
}

export async function forgetDomain(id: string, domain: string): Promise<void> {
  await call("ext_browser_forget", { id, domain });
}

export async function unloadDev(id: string): Promise<void> {
  await call("ext_dev_unload", { id });
  await loadExtensions();
}

export function setOpen(id: string | null): void {
  extStore.set((v) => ({ ...v, openId: id }));
}

export function startExtensions(): void {
  on("ext:changed", () => void loadExtensions());
}
