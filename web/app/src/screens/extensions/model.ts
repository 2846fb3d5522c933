// Installed extensions as ext_list answers them, read into what the screen shows: the state with its
// reason, the permissions the manifest asks for beside what the user granted, and the sites the user
// approved for it.
import { itemMatches } from "../../ui/bounded";

export type ExtShownState = "blocked" | "failed" | "off" | "update" | "on";

export interface ExtEntry {
  readonly id: string;
  readonly version: string;
  readonly name: string;
  readonly description: string | null;
  readonly trust: string;
  readonly dev: boolean;
  readonly enabled: boolean;
  // The user turned it off on this device (the service may have it on).
  readonly disabledHere: boolean;
  readonly blocked: string | null;
  readonly error: string | null;
  readonly permissions: readonly Permission[];
  readonly grants: Readonly<Record<string, unknown>>;
  readonly hosts: readonly string[];
  readonly pendingVersion: string | null;
  readonly hasPage: boolean;
  // Its manifest names a background script.
  readonly hasBackground: boolean;
  // On a private copy: the extension it is a copy of.
  readonly instanceOf: string | null;
}

// An extension's background part as ext_bg_status answers it: running, stopped with the host's error,
// or not running at all (no entry).
export interface BgState {
  readonly running: boolean;
  readonly error: string | null;
}

function isObject(v: unknown): v is Record<string, unknown> {
  return typeof v === "object" && v !== null && !Array.isArray(v);
}

function text(v: unknown): string | null {
  return typeof v === "string" && v !== "" ? v : null;
}

export interface Permission {
  readonly name: string;
  // Why the extension asks, in both languages as the manifest gives it.
  readonly reason: { readonly tr: string | null; readonly en: string | null };
}

function reasonOf(v: unknown): Permission["reason"] {
  if (Array.isArray(v)) return { tr: text(v[0]), en: text(v[1]) };
  if (isObject(v)) return { tr: text(v.tr), en: text(v.en) };
  return { tr: null, en: null };
}

// A manifest's permission item: a reason and one permission, named as grants name it:
// `{"camera": true}` "camera", `{"browser": "open"}` "browser.open", `{"net": [hosts]}` "net",
// `{"net": {"userHosts": true}}` "net.user".
function permissionOf(p: unknown): Permission | null {
  if (!isObject(p)) return null;
  const keys = Object.keys(p).filter((k) => k !== "reason");
  if (keys.length !== 1) return null;
  const k = keys[0];
  const v = p[k];
  const name =
    v === true ? k : typeof v === "string" && v ? `${k}.${v}` : Array.isArray(v) ? k : isObject(v) && v.userHosts === true ? `${k}.user` : null;
  return name ? { name, reason: reasonOf(p.reason) } : null;
}

function hostsOf(grants: Record<string, unknown>): string[] {
  const g = grants["net.user"];
  if (!isObject(g) || !Array.isArray(g.hosts)) return [];
  return [...new Set(g.hosts.filter((h): h is string => typeof h === "string" && h !== "").map((h) => h.toLowerCase()))].sort();
}

export function entryOf(raw: unknown): ExtEntry | null {
  if (!isObject(raw)) return null;
  const id = text(raw.id);
  const version = text(raw.version);
  if (!id || !version) return null;
  const manifest = isObject(raw.manifest) ? raw.manifest : null;
  const grants = isObject(raw.grants) ? raw.grants : {};
  const permissions: Permission[] = [];
  if (manifest && Array.isArray(manifest.permissions)) {
    for (const item of manifest.permissions) {
      const p = permissionOf(item);
      if (p && !permissions.some((x) => x.name === p.name)) permissions.push(p);
    }
  }
  return {
    id,
    version,
    name: (manifest && text(manifest.name)) ?? id,
    description: manifest ? text(manifest.description) : null,
    trust: text(raw.trust) ?? "",
    dev: raw.dev === true,
    enabled: raw.enabled !== false,
    disabledHere: raw.disabledHere === true,
    blocked: text(raw.blocked),
    error: text(raw.error),
    permissions,
    grants,
    hosts: hostsOf(grants),
    pendingVersion: text(raw.pendingVersion),
    hasPage: manifest !== null,
    hasBackground: manifest !== null && isObject(manifest.entry) && text(manifest.entry.background) !== null,
    instanceOf: text(raw.instanceOf),
  };
}

export function entriesOf(answer: unknown): ExtEntry[] {
  if (!Array.isArray(answer)) return [];
  return answer.map(entryOf).filter((e): e is ExtEntry => e !== null);
}

// ext_bg_status's answer: extension id -> its background part; entries of another form are left out.
export function backgroundsOf(answer: unknown): Record<string, BgState> {
  const out: Record<string, BgState> = {};
  if (!isObject(answer)) return out;
  for (const [id, v] of Object.entries(answer)) {
    if (isObject(v) && typeof v.running === "boolean") out[id] = { running: v.running, error: text(v.error) };
  }
  return out;
}

export type BgShown = "running" | "failed" | "stopped";

// What the row says of the background part: one that is running with an error has failed.
export function bgShown(state: BgState | undefined): BgShown {
  if (!state) return "stopped";
  if (state.error) return "failed";
  return state.running ? "running" : "stopped";
}

// One state per row, the one that matters most first: a blocked or broken extension does not run,
// whatever else holds.
export function shownState(e: ExtEntry): ExtShownState {
  if (e.blocked) return "blocked";
  if (e.error || !e.hasPage) return "failed";
  if (!e.enabled) return "off";
  if (e.pendingVersion && e.pendingVersion !== e.version) return "update";
  return "on";
}

// Whether the person can turn it off or on again on this device: a developer's folder is removed
// instead, and a blocked one does not run in any case.
export function canSwitchHere(e: ExtEntry): boolean {
  return !e.dev && !e.blocked;
}

export function canOpen(e: ExtEntry): boolean {
  const s = shownState(e);
  return s === "on" || s === "update";
}

// A grant is what the user allowed: true, or an object of what was allowed (sites, for instance).
export function granted(e: ExtEntry, permission: string): boolean {
  const g = e.grants[permission];
  return g === true || isObject(g);
}

// What a pending version asks for beyond what this one does.
export function newPermissions(current: readonly string[], next: readonly string[]): string[] {
  const have = new Set(current);
  return [...new Set(next)].filter((p) => !have.has(p)).sort();
}

// The permission names of ext_prepare's answer (its parsed map).
export function preparedPermissions(answer: unknown): string[] | null {
  if (!isObject(answer) || !isObject(answer.perms)) return null;
  return Object.keys(answer.perms).sort();
}

export function matches(e: ExtEntry, query: string): boolean {
  return itemMatches(e, query, (x) => [x.name, x.id]);
}

// ext_shortcuts_list's answer: the accelerators an extension holds on the desktop now.
export function shortcutsOf(answer: unknown): string[] {
  return Array.isArray(answer) ? answer.filter((a): a is string => typeof a === "string" && a !== "") : [];
}

// The extension whose data a copy takes over from the service: the one it is a copy of (its registry
// key "copy~owner" is no extension id).
export function absorbIdOf(copy: ExtEntry): string {
  return copy.instanceOf ?? copy.id.split("~")[0];
}

// ext_sdk_download's answer: what was saved where.
export interface SdkSaved {
  readonly version: string;
  readonly sha256: string;
  readonly size: number;
  readonly path: string;
}

export function sdkSavedOf(answer: unknown): SdkSaved | null {
  if (!isObject(answer)) return null;
  const version = text(answer.version);
  const sha256 = text(answer.sha256);
  const path = text(answer.path);
  const size = answer.size;
  if (!version || !sha256 || !path || typeof size !== "number" || !Number.isInteger(size) || size < 0) return null;
  return { version, sha256, size, path };
}

// An extension began using a device of this computer ("ext:device-use" {label, kind, exts}): which
// one, what, in which window, and when. No event tells the use ended, so each stays until put away;
// the same extension's use of the same device in the same window again only moves its time.
export interface DeviceUse {
  readonly extId: string;
  readonly kind: string;
  readonly window: string;
  readonly at: number;
}

export const DEVICE_USES_KEPT = 20;

export function withDeviceUse(list: readonly DeviceUse[], payload: unknown, at: number): readonly DeviceUse[] {
  if (!isObject(payload) || !Array.isArray(payload.exts)) return list;
  const kind = text(payload.kind);
  const window = text(payload.label);
  if (!kind || !window) return list;
  let out = [...list];
  for (const id of payload.exts.slice(0, DEVICE_USES_KEPT)) {
    if (typeof id !== "string" || id === "") continue;
    out = [{ extId: id, kind, window, at }, ...out.filter((u) => u.extId !== id || u.kind !== kind || u.window !== window)];
  }
  return out.length === list.length && out.every((u, i) => u === list[i]) ? list : out.slice(0, DEVICE_USES_KEPT);
}
