// The installed extensions: listed by ext_list, again on every "ext:changed"; checked against the
// service with ext_refresh under the signed-in user's session. Their background parts as
// ext_bg_status says, read with every listing (the background starts and stops with the changes the
// listing follows) and when a page of an extension has opened, which may start its background.
import { aboutStore, loadAbout } from "../../core/about";
import { call, on } from "../../core/bridge";
import { shownError, type Shown } from "../../core/errors";
import { Store } from "../../core/store";
import { accountStore } from "../account/account";
import { backgroundsOf, canOpen, entriesOf, newPermissions, preparedPermissions, sdkSavedOf, shortcutsOf, withDeviceUse, type BgState, type DeviceUse, type ExtEntry, type SdkSaved } from "./model";

export interface ExtView {
  readonly loaded: boolean;
  readonly entries: readonly ExtEntry[];
  readonly error: Shown | null;
  // The extension whose page is open in the screen.
  readonly openId: string | null;
  // Extension id -> its background part; null until read, or when it could not be read.
  readonly backgrounds: Readonly<Record<string, BgState>> | null;
  // Extension id -> its private copies (ext_copies) and the global shortcuts it holds now.
  readonly copies: Readonly<Record<string, readonly ExtEntry[]>>;
  readonly shortcuts: Readonly<Record<string, readonly string[]>>;
  // The devices extensions began using, newest first.
  readonly uses: readonly DeviceUse[];
  // The last check for updates could not take the service's list ("too_large"): the entries are the
  // list this computer received before, which may no longer be the account's.
  readonly notCurrent: boolean;
}

export const extStore = new Store<ExtView>({ loaded: false, entries: [], error: null, openId: null, backgrounds: null, copies: {}, shortcuts: {}, uses: [], notCurrent: false });

// Both are answered from what this device holds, without asking the service; one that cannot be read
// shows as none.
async function readShortcuts(id: string): Promise<string[]> {
  return shortcutsOf(await call("ext_shortcuts_list", { extId: id }).catch(() => []));
}

// Read for the rows the screen draws (a few hundred at most), once for each listing: a row the filter
// brings back is not read again until the next listing gives its entry anew.
const detailsRead = new WeakSet<ExtEntry>();

export async function readDetails(entries: readonly ExtEntry[]): Promise<void> {
  const fresh = entries.filter((e) => !detailsRead.has(e));
  if (fresh.length === 0) return;
  for (const e of fresh) detailsRead.add(e);
  const copies: Record<string, ExtEntry[]> = {};
  const shortcuts: Record<string, string[]> = {};
  await Promise.all(
    fresh.map(async (e) => {
      copies[e.id] = entriesOf(await call("ext_copies", { owner: e.id }).catch(() => []));
      shortcuts[e.id] = await readShortcuts(e.id);
    }),
  );
  extStore.set((v) => ({ ...v, copies: { ...v.copies, ...copies }, shortcuts: { ...v.shortcuts, ...shortcuts } }));
}

// The open page stays only while its extension can still run here: one the service blocked or turned
// off meanwhile closes, as its own window does, rather than running on in the screen.
function listed(entries: ExtEntry[]): void {
  const stays = (id: string | null) => entries.some((e) => e.id === id && canOpen(e));
  extStore.set((v) => ({ ...v, loaded: true, entries, error: null, openId: stays(v.openId) ? v.openId : null }));
}

export async function loadBackgrounds(): Promise<void> {
  try {
    const backgrounds = backgroundsOf(await call("ext_bg_status", {}));
    extStore.set((v) => ({ ...v, backgrounds }));
  } catch {
    extStore.set((v) => ({ ...v, backgrounds: null }));
  }
}

async function listOnce(): Promise<void> {
  try {
    listed(entriesOf(await call("ext_list", {})));
  } catch (e) {
    extStore.set((v) => ({ ...v, loaded: true, error: shownError(e) }));
  }
  await loadBackgrounds();
}

// One listing at a time. Changes told while one is on its way are followed by one more listing, which
// every caller of that moment waits for: a burst of "ext:changed" (a check for updates tells one, each
// of a page's settings another) reads an account's list twice at most, not once per notice.
let listing: Promise<void> | null = null;
let nextListing: Promise<void> | null = null;

export function loadExtensions(): Promise<void> {
  if (!listing) {
    listing = listOnce().finally(() => {
      listing = null;
    });
    return listing;
  }
  nextListing ??= listing.then(() => {
    nextListing = null;
    return loadExtensions();
  });
  return nextListing;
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

// A list the service sent that this computer does not take fails the check, and the list then shown is
// the one received before: it is marked as not current until a check takes the service's list again.
// The check answers with the list it took, which is shown as it is rather than asked for again.
export async function refreshExtensions(): Promise<void> {
  await openSession();
  let answer: unknown;
  try {
    answer = await call("ext_refresh", {});
  } catch (e) {
    if (shownError(e).code === "too_large") {
      extStore.set((v) => ({ ...v, notCurrent: true }));
      await loadExtensions();
    }
    throw e;
  }
  extStore.set((v) => ({ ...v, notCurrent: false }));
  listed(entriesOf(answer));
  await loadBackgrounds();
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

// Turns the extension off on this device (its page here closes first) or on again; the list is the
// command's answer.
export async function setEnabledHere(id: string, enabled: boolean): Promise<void> {
  if (!enabled && extStore.get().openId === id) setOpen(null);
  listed(entriesOf(await call("ext_set_enabled", { id, enabled })));
  await loadBackgrounds();
}

export function setOpen(id: string | null): void {
  extStore.set((v) => ({ ...v, openId: id }));
}

// A copy takes over the data its extension exported at the service; answers the folder it was kept in.
export async function absorbExport(extId: string, signal: AbortSignal): Promise<string> {
  await openSession();
  return String(await call("ext_absorb_export", { extId }, { signal }));
}

// The developer SDK saved to a file the person chooses in the save dialog; null when none was chosen.
export async function downloadSdk(title: string, signal: AbortSignal): Promise<SdkSaved | null> {
  const dest = await call("fs_pick_save_file", { title, defaultName: "velorn-apps-sdk.zip" }, { signal });
  if (typeof dest !== "string" || !dest) return null;
  await openSession();
  const saved = sdkSavedOf(await call("ext_sdk_download", { dest }, { signal }));
  if (!saved) throw new Error("bad_answer");
  return saved;
}

// The person has read of a device's use and puts it away.
export function dismissDeviceUse(use: DeviceUse): void {
  extStore.set((v) => ({ ...v, uses: v.uses.filter((u) => u !== use) }));
}

export function startExtensions(): void {
  on("ext:changed", () => void loadExtensions());
  on("ext:device-use", (p) => extStore.set((v) => {
    const uses = withDeviceUse(v.uses, p, Date.now());
    return uses === v.uses ? v : { ...v, uses };
  }));
  // A page or background registered or gave back a global shortcut.
  on("ext:shortcuts-changed", (p) => {
    const id = p && typeof p === "object" ? (p as { extId?: unknown }).extId : null;
    if (typeof id !== "string") return;
    void readShortcuts(id).then((list) => extStore.set((v) => ({ ...v, shortcuts: { ...v.shortcuts, [id]: list } })));
  });
}
