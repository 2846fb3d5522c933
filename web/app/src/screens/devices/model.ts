// The devices of the account and what this computer does with them: the service's device list
// (link_devices), the links (link_status and "link:session"), the capability pairs (link_pair_caps),
// file sets ("link:transfer"), remote files and drives ("link:drive"), tunnels, grants, the clipboard
// and the audit log. Reducers over plain values; the store in devices.ts feeds them.

// --- capability records ---------------------------------------------------------------------------
export interface Reason {
  readonly code: string;
  readonly params: Readonly<Record<string, string>>;
}

export interface Fix {
  readonly kind: string; // request_permission, open_settings, restart_portal, install_package, update_os, update_app, install_component, docs
  readonly permission?: string;
  readonly target?: string;
  readonly name?: string;
  readonly min?: string;
  readonly id?: string;
  readonly url?: string;
}

export type Cap =
  | { readonly state: "supported"; readonly detail?: Readonly<Record<string, string>> }
  | { readonly state: "needs_permission"; readonly reason: Reason; readonly fix: Fix }
  | { readonly state: "unsupported"; readonly reason: Reason; readonly fix: Fix | null }
  | { readonly state: "disabled"; readonly by: "user" | "policy" }
  | { readonly state: "checking" };

export interface PlatformInfo {
  readonly os: string;
  readonly osVersion: string;
  readonly arch: string;
  readonly session?: string | null;
  readonly desktop?: string | null;
  readonly gpu?: string | null;
}

export interface LinkRecord {
  readonly schema: number;
  readonly appVersion: string;
  readonly platform: PlatformInfo | null;
  readonly known: Readonly<Record<string, Cap>>;
  readonly checkedAt: number;
}

export interface DeviceEntry {
  readonly deviceId: number;
  readonly name: string;
  readonly platform: string;
  readonly online: boolean;
  readonly isThis: boolean;
  readonly link: LinkRecord | null;
  readonly grants: boolean;
  readonly controllable: boolean;
}

export interface PublishStatus {
  readonly state: string; // "", idle, pending, ok, error
  readonly at: number | null;
  readonly error: string | null;
}

export interface DevicesAnswer {
  readonly devices: readonly DeviceEntry[];
  readonly publish: PublishStatus;
}

// --- links ----------------------------------------------------------------------------------------
export type LinkState = "signaling" | "ice" | "dtls" | "noise_ctl" | "ready" | "ws_fallback" | "closed";

export interface SessionItem {
  readonly deviceId: number;
  readonly sessionId: string;
  readonly state: LinkState;
  readonly path: string | null;
  readonly rttMs: number | null;
  readonly channels: readonly string[];
}

// One device's link as the page follows it: the live item, whether it was up before (a new attempt
// after that is a reconnect, shown on the same row), and when it ended.
export interface LinkTrack {
  readonly item: SessionItem | null;
  readonly wasUp: boolean;
  readonly endedAt: number | null;
}

export type Phase = "connected" | "connecting" | "reconnecting" | "available" | "offline";

export function isUp(state: LinkState): boolean {
  return state === "ready" || state === "ws_fallback";
}

export function withSession(tracks: Readonly<Record<string, LinkTrack>>, item: SessionItem, now: number): Record<string, LinkTrack> {
  const key = String(item.deviceId);
  const before = tracks[key] ?? { item: null, wasUp: false, endedAt: null };
  // A closed session of an older id than the live one says nothing about the live one.
  if (item.state === "closed") {
    if (before.item && before.item.sessionId !== item.sessionId && before.item.sessionId !== "" && item.sessionId !== "") return { ...tracks };
    return { ...tracks, [key]: { item: null, wasUp: before.wasUp || (before.item !== null && isUp(before.item.state)), endedAt: now } };
  }
  const wasUp = before.wasUp || (before.item !== null && isUp(before.item.state));
  return { ...tracks, [key]: { item, wasUp: isUp(item.state) ? true : wasUp, endedAt: before.endedAt } };
}

// link_status's answer: what is live now; links no longer listed have ended.
export function withStatus(tracks: Readonly<Record<string, LinkTrack>>, items: readonly SessionItem[], now: number): Record<string, LinkTrack> {
  let next: Record<string, LinkTrack> = {};
  const listed = new Set(items.map((i) => String(i.deviceId)));
  for (const [key, t] of Object.entries(tracks)) {
    next[key] = listed.has(key) ? t : t.item ? { item: null, wasUp: t.wasUp || isUp(t.item.state), endedAt: now } : t;
  }
  for (const item of items) next = withSession(next, item, now);
  return next;
}

export function phaseOf(device: DeviceEntry, track: LinkTrack | undefined): Phase {
  const item = track?.item;
  if (item && isUp(item.state)) return "connected";
  if (item) return track?.wasUp ? "reconnecting" : "connecting";
  return device.online ? "available" : "offline";
}

// --- path and quality -----------------------------------------------------------------------------
export type PathKind = "direct" | "lan" | "relay";

export function pathKind(path: string | null): PathKind | null {
  switch (path) {
    case "host":
    case "srflx":
      return "direct";
    case "bulk":
    case "lan_direct":
      return "lan";
    case "relay":
    case "ws":
      return "relay";
    default:
      return null;
  }
}

// Three bars for a near direct line, one for a relayed or slow one; null before anything is known.
export function quality(path: string | null, rttMs: number | null): 1 | 2 | 3 | null {
  const kind = pathKind(path);
  if (kind === null) return null;
  if (path === "ws" || (rttMs !== null && rttMs >= 250)) return 1;
  if (kind === "relay" || path === "srflx" || (rttMs !== null && rttMs >= 80)) return 2;
  return 3;
}

// --- grouping -------------------------------------------------------------------------------------
export interface DeviceRowView {
  readonly device: DeviceEntry;
  readonly phase: Phase;
  readonly track: LinkTrack | null;
  readonly lastSeen: number | null;
}

export interface Groups {
  readonly self: DeviceEntry | null;
  readonly connected: readonly DeviceRowView[];
  readonly available: readonly DeviceRowView[];
  readonly offline: readonly DeviceRowView[];
}

// When the device was last known to be there: now while linked, else the later of the end of its link
// in this run and its last capability check at the service.
export function lastSeen(device: DeviceEntry, track: LinkTrack | undefined, now: number): number | null {
  if (track?.item && isUp(track.item.state)) return now;
  const checked = device.link && device.link.checkedAt > 0 ? device.link.checkedAt : null;
  const ended = track?.endedAt ?? null;
  if (checked === null) return ended;
  if (ended === null) return checked;
  return Math.max(checked, ended);
}

export const OLD_AFTER_MS = 7 * 24 * 3600 * 1000;

function byName(a: DeviceRowView, b: DeviceRowView): number {
  return a.device.name.localeCompare(b.device.name) || a.device.deviceId - b.device.deviceId;
}

export function groups(devices: readonly DeviceEntry[], tracks: Readonly<Record<string, LinkTrack>>, now: number): Groups {
  let self: DeviceEntry | null = null;
  const connected: DeviceRowView[] = [];
  const available: DeviceRowView[] = [];
  const offline: DeviceRowView[] = [];
  const seen = new Set<number>();
  for (const device of devices) {
    if (seen.has(device.deviceId)) continue; // one row per device, whatever the list repeats
    seen.add(device.deviceId);
    if (device.isThis) {
      self = device;
      continue;
    }
    const track = tracks[String(device.deviceId)];
    const phase = phaseOf(device, track);
    const row = { device, phase, track: track ?? null, lastSeen: lastSeen(device, track, now) };
    if (phase === "connected" || phase === "connecting" || phase === "reconnecting") connected.push(row);
    else if (phase === "available") available.push(row);
    else offline.push(row);
  }
  return { self, connected: connected.sort(byName), available: available.sort(byName), offline: offline.sort(byName) };
}

export type DeviceKind = "desktop" | "phone" | "tablet" | "unknown";

export function kindOf(platform: string): DeviceKind {
  const p = platform.toLowerCase();
  if (p.startsWith("android") || p.startsWith("ios") || p.startsWith("iphone")) return "phone";
  if (p.startsWith("ipad")) return "tablet";
  if (p.startsWith("linux") || p.startsWith("windows") || p.startsWith("win") || p.startsWith("mac") || p.startsWith("darwin")) return "desktop";
  return "unknown";
}

// --- capability pairs -----------------------------------------------------------------------------
export type PairState =
  | { readonly state: "ready" }
  | { readonly state: "blocked"; readonly side: "local" | "remote"; readonly deviceName: string; readonly cap: Cap }
  | { readonly state: "needs_consent"; readonly side: "local" | "remote" }
  | { readonly state: "transport_too_weak"; readonly path: string }
  | { readonly state: "peer_too_old"; readonly min: string };

export interface CapPair {
  readonly feature: string;
  readonly dir: "ato_b" | "bto_a";
  readonly state: PairState;
}

export interface PairRow {
  readonly feature: string;
  readonly out: PairState | null; // this computer sends, shares, controls or lends
  readonly in: PairState | null; // the peer does
}

// The reason a nudge to the peer gives for a verdict whose fix is the peer's: a permission to give or a
// setting to change there, a feature it turned off, or its consent. Null where the peer can do nothing
// either (no fix, a policy) or the fix is this computer's. The service takes letters, digits and "_".
export function nudgeReason(state: PairState): string | null {
  let code: string | null = null;
  if (state.state === "needs_consent" && state.side === "remote") code = "needs_consent";
  if (state.state === "blocked" && state.side === "remote") {
    const cap = state.cap;
    if (cap.state === "needs_permission" || (cap.state === "unsupported" && cap.fix !== null)) code = /^[A-Za-z0-9_]{1,64}$/.test(cap.reason.code) ? cap.reason.code : cap.state;
    else if (cap.state === "disabled" && cap.by === "user") code = "disabled";
  }
  return code;
}

// The 32 verdicts as one row per feature, both directions side by side, in the answer's order.
export function pairRows(pairs: readonly CapPair[]): PairRow[] {
  const rows: PairRow[] = [];
  for (const p of pairs) {
    let row = rows.find((r) => r.feature === p.feature);
    if (!row) {
      row = { feature: p.feature, out: null, in: null };
      rows.push(row);
    }
    const at = rows.indexOf(row);
    rows[at] = p.dir === "ato_b" ? { ...row, out: p.state } : { ...row, in: p.state };
  }
  return rows;
}

export function pairReady(pairs: readonly CapPair[] | null, feature: string, dir: "ato_b" | "bto_a"): boolean {
  return !!pairs && pairs.some((p) => p.feature === feature && p.dir === dir && p.state.state === "ready");
}

// Which grant a pair's consent is about (the feature the peer or this computer must grant).
export const PAIR_GRANT: Readonly<Record<string, string>> = {
  input_control: "input",
  clip_text: "clipboard",
  clip_files_paste: "files",
  clip_drag_drop: "files",
  audio_send: "audio",
  audio_mute_local: "audio",
  audio_duck_self: "audio",
  screen_send: "screen",
  screen_borderless: "screen",
  mic_send: "mic",
  drive_browse: "drive",
  drive_mount: "drive",
  usb_ip_export: "drive",
};

// --- grants ---------------------------------------------------------------------------------------
export interface GrantView {
  readonly grantee: number;
  readonly granteeName: string;
  readonly granteeFp16: string;
  readonly features: readonly string[];
  readonly version: number;
  readonly updatedAt: number;
  readonly published: boolean;
  readonly tunnelPorts?: readonly number[];
  readonly keyChanged: boolean;
}

export interface ToMeView {
  readonly granter: number;
  readonly name: string;
  readonly features: readonly string[];
  readonly version: number;
  readonly stale: boolean;
  readonly tunnelPorts?: readonly number[];
}

export type Usage = Readonly<Record<UsageKey, boolean>>;
export const USAGE_KEYS = ["control", "clipboard", "audioRx", "mutePeerSpeaker", "micTx", "drive", "files"] as const;
export type UsageKey = (typeof USAGE_KEYS)[number];

export interface GrantsView {
  readonly mine: readonly GrantView[];
  readonly toMe: readonly ToMeView[];
  readonly usage: Readonly<Record<string, Usage>>;
  readonly server: string;
  readonly offerable: readonly string[];
}

export function grantTo(view: GrantsView | null, deviceId: number): GrantView | null {
  return view?.mine.find((g) => g.grantee === deviceId) ?? null;
}

export function grantFrom(view: GrantsView | null, deviceId: number): ToMeView | null {
  return view?.toMe.find((g) => g.granter === deviceId) ?? null;
}

// A device without an entry uses everything.
export function usageOf(view: GrantsView | null, deviceId: number): Usage {
  const u = view?.usage[String(deviceId)];
  const all: Record<UsageKey, boolean> = { control: true, clipboard: true, audioRx: true, mutePeerSpeaker: true, micTx: true, drive: true, files: true };
  if (!u) return all;
  for (const k of USAGE_KEYS) if (typeof u[k] === "boolean") all[k] = u[k];
  return all;
}

// --- file sets between devices ("link:transfer") ----------------------------------------------------
export interface LinkTransfer {
  readonly deviceId: number;
  readonly offerId: number;
  readonly state: string; // offered, running, done, error, cancelled, ...
  readonly files: number;
  readonly doneBytes: number;
  readonly totalBytes: number;
  readonly bytesPerSec: number;
  readonly error: string | null;
  readonly dir: "in" | "out";
  readonly mode: string;
  readonly peerName: string;
  readonly name: string;
  readonly path: string | null;
  readonly needsStart: boolean;
  readonly dest: string | null;
  readonly notice: string | null;
}

export function transferKey(t: { deviceId: number; dir: string; offerId: number }): string {
  return `${t.deviceId}:${t.dir}:${t.offerId}`;
}

export function transferEnded(state: string): boolean {
  return state === "done" || state === "error" || state === "cancelled";
}

export function withTransfer(list: Readonly<Record<string, LinkTransfer>>, t: LinkTransfer): Record<string, LinkTransfer> {
  const key = transferKey(t);
  const before = list[key];
  // An ended record stays ended: a late progress record of the same set changes nothing.
  if (before && transferEnded(before.state) && !transferEnded(t.state)) return { ...list };
  return { ...list, [key]: t };
}

export function withTransfers(list: Readonly<Record<string, LinkTransfer>>, all: readonly LinkTransfer[]): Record<string, LinkTransfer> {
  let next: Record<string, LinkTransfer> = { ...list };
  for (const t of all) next = withTransfer(next, t);
  return next;
}

// Offers a peer made that wait for this user: the ones too large to start by themselves.
export function waitingOffers(list: Readonly<Record<string, LinkTransfer>>, deviceId?: number): LinkTransfer[] {
  return Object.values(list).filter((t) => t.dir === "in" && t.needsStart && !transferEnded(t.state) && (deviceId === undefined || t.deviceId === deviceId));
}

export function transfersOf(list: Readonly<Record<string, LinkTransfer>>, deviceId: number): LinkTransfer[] {
  return Object.values(list)
    .filter((t) => t.deviceId === deviceId)
    .sort((a, b) => b.offerId - a.offerId || a.dir.localeCompare(b.dir));
}

// --- remote files and drives ("link:drive") -----------------------------------------------------------
export interface RemoteDrive {
  readonly id: string;
  readonly label: string;
  readonly total: number;
  readonly free: number;
  readonly writable: boolean;
}

export interface FsEntry {
  readonly name: string;
  readonly size: number;
  readonly mtime: number;
  readonly dir: boolean;
}

export interface FsProgress {
  readonly deviceId: number;
  readonly xfer: number;
  readonly dir: "down" | "up";
  readonly name: string;
  readonly done: number;
  readonly total: number;
  readonly state: "queued" | "running" | "done" | "error" | "cancelled";
  readonly path?: string;
  readonly error?: string;
}

export function withFsProgress(list: Readonly<Record<string, FsProgress>>, p: FsProgress): Record<string, FsProgress> {
  const key = String(p.xfer);
  const before = list[key];
  if (before && transferEnded(before.state) && !transferEnded(p.state)) return { ...list };
  // A failed transfer reports 0 done: the bytes that had come stay shown up to the failure.
  const done = transferEnded(p.state) && p.state !== "done" && before ? before.done : p.done;
  return { ...list, [key]: { ...p, done } };
}

// A drive of the peer gone (the stick pulled, a share taken back) leaves the list at once.
export function withoutDrive(drives: readonly RemoteDrive[], id: string): RemoteDrive[] {
  return drives.filter((d) => d.id !== id);
}

// A path inside a drive, its folders as the bar shows them; "" is the drive's root.
export function crumbs(path: string): { name: string; path: string }[] {
  const parts = path.split("/").filter(Boolean);
  return parts.map((name, i) => ({ name, path: parts.slice(0, i + 1).join("/") }));
}

export function joinPath(dir: string, name: string): string {
  return dir ? `${dir.replace(/\/+$/, "")}/${name}` : name;
}

export function parentOf(path: string): string {
  const parts = path.split("/").filter(Boolean);
  parts.pop();
  return parts.join("/");
}

// A new name typed for a file or folder: one leaf, nothing that would move it elsewhere.
export function leafNameProblem(name: string): "empty" | "slash" | "dots" | null {
  const n = name.trim();
  if (!n) return "empty";
  if (n.includes("/") || n.includes("\\")) return "slash";
  if (n === "." || n === "..") return "dots";
  return null;
}

export interface LocalDrive {
  readonly id: string;
  readonly label: string;
  readonly mount: string;
  readonly fs: string;
  readonly total: number;
  readonly free: number;
  readonly ro: boolean;
  readonly shared: boolean;
  readonly write: boolean;
  readonly always: boolean;
}

export interface LocalDrives {
  readonly supported: boolean;
  readonly reason: string | null;
  readonly scanned: boolean;
  readonly drives: readonly LocalDrive[];
}

// --- tunnels --------------------------------------------------------------------------------------
export interface Tunnel {
  readonly id: number;
  readonly deviceId: number;
  readonly bind: string;
  readonly localPort: number;
  readonly remotePort: number;
  readonly conns: number;
  readonly bytesUp: number;
  readonly bytesDown: number;
}

// A port typed into a field: 1 to 65535 (0 for the local port: the system chooses one).
export function portOf(text: string, allowZero: boolean): number | null {
  const t = text.trim();
  if (!/^\d{1,5}$/.test(t)) return null;
  const n = Number(t);
  if (n > 65535 || (n === 0 && !allowZero)) return null;
  return n;
}

// --- clipboard ------------------------------------------------------------------------------------
export interface ClipSettings {
  readonly autoSend: boolean;
  readonly autoReceiveFrom: readonly number[];
  readonly maxMb: number;
  readonly sendText: boolean;
  readonly sendImage: boolean;
  readonly sendFile: boolean;
}

export interface ClipItem {
  readonly id: number;
  readonly deviceId: number;
  readonly deviceName: string | null;
  readonly kind: string;
  readonly mime: string | null;
  readonly fileName: string | null;
  readonly size: number | null;
  readonly createdAt: string | number | null;
  readonly text: string | null;
}

export interface ClipSkipped {
  readonly kind: string;
  readonly size: number;
  readonly limitMb: number;
  readonly name: string | null;
  readonly at: number; // when the page heard of it
}

export interface ClipView {
  readonly settings: ClipSettings | null;
  readonly lastSent: ClipItem | null;
  readonly lastReceived: ClipItem | null;
  readonly skipped: readonly ClipSkipped[]; // newest first, the last few
  readonly history: readonly ClipEntry[]; // newest first, the last HISTORY_MAX
}

// One item of the clipboard's history: as the page read it, and as it came (what clip_copy is given back,
// members the page does not read included).
export interface ClipEntry {
  readonly dir: "sent" | "received";
  readonly item: ClipItem;
  readonly raw: unknown;
}

export const HISTORY_MAX = 20;

// The history with an item heard of added on top; the same item heard of again moves up, once.
export function withHistory(history: readonly ClipEntry[], entry: ClipEntry): ClipEntry[] {
  const rest = history.filter((e) => !(e.dir === entry.dir && e.item.id === entry.item.id && e.item.deviceId === entry.item.deviceId));
  return [entry, ...rest].slice(0, HISTORY_MAX);
}

// The history as one device's clipboard tab shows it: what came from that device, and what this computer
// sent (a sent item goes to every device that takes clips from it).
export function historyWith(history: readonly ClipEntry[], deviceId: number): ClipEntry[] {
  return history.filter((e) => e.dir === "sent" || e.item.deviceId === deviceId);
}

// Only texts and pictures go onto the clipboard again; a file item is refused there.
export function copiable(item: ClipItem): boolean {
  return item.kind === "text" || item.kind === "image";
}

// A file the clipboard held, as clip_paste_files answers it.
export interface PastedFile {
  readonly path: string;
  readonly name: string;
  readonly size: number;
  readonly mime: string;
}

export function readPastedFiles(v: unknown): PastedFile[] {
  if (!Array.isArray(v)) return [];
  return v
    .filter((r): r is Record<string, unknown> => !!r && typeof r === "object" && typeof (r as { path?: unknown }).path === "string")
    .map((r) => ({ path: r.path as string, name: typeof r.name === "string" ? r.name : "", size: typeof r.size === "number" ? r.size : 0, mime: typeof r.mime === "string" ? r.mime : "" }));
}

// The width and height a PNG file gives in its header; null for bytes that are not one.
export function pngSize(bytes: Uint8Array): { w: number; h: number } | null {
  const sig = [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a];
  if (bytes.length < 24 || sig.some((b, i) => bytes[i] !== b)) return null;
  const at = (i: number) => ((bytes[i] << 24) | (bytes[i + 1] << 16) | (bytes[i + 2] << 8) | bytes[i + 3]) >>> 0;
  return { w: at(16), h: at(20) };
}

export function withSkipped(view: ClipView, s: ClipSkipped): ClipView {
  return { ...view, skipped: [s, ...view.skipped].slice(0, 5) };
}

// The size of an item: a text's length when the service gave no size.
export function clipSize(item: ClipItem): number | null {
  if (typeof item.size === "number") return item.size;
  if (typeof item.text === "string") return new TextEncoder().encode(item.text).length;
  return null;
}

// The settings with one peer paired or unpaired, as clip_pair keeps them.
export function pairedWith(settings: ClipSettings | null, deviceId: number): boolean {
  return !!settings && settings.autoReceiveFrom.includes(deviceId);
}

// --- the link indicator (incoming use of this computer) ----------------------------------------------
export interface IndicatorRow {
  readonly deviceId: number;
  readonly name: string;
  readonly scopes: readonly string[];
  readonly since: number;
}

// --- audit ----------------------------------------------------------------------------------------
export interface AuditRecord {
  readonly at: number;
  readonly event: string;
  readonly deviceId?: number;
  readonly name?: string;
  readonly scope?: string;
  readonly purpose?: string;
  readonly via?: string;
  readonly result?: string;
  readonly path?: string;
  readonly reason?: string;
  readonly count?: number;
}

export interface AuditPage {
  readonly records: readonly AuditRecord[];
  readonly matched: number;
  readonly unreadable: number;
}

export const AUDIT_PAGE = 25;

export function pageCount(matched: number, size = AUDIT_PAGE): number {
  return Math.max(1, Math.ceil(matched / size));
}

// --- what the emergency stop ended ----------------------------------------------------------------
export interface StopSummary {
  readonly links: readonly string[]; // names of the devices whose links were cut
  readonly incoming: readonly { readonly name: string; readonly scopes: readonly string[] }[];
}

export function stopSummary(tracks: Readonly<Record<string, LinkTrack>>, rows: readonly IndicatorRow[], nameOf: (deviceId: number) => string): StopSummary {
  const links = Object.values(tracks)
    .filter((t) => t.item !== null)
    .map((t) => nameOf((t.item as SessionItem).deviceId));
  const incoming = rows.map((r) => ({ name: r.name || nameOf(r.deviceId), scopes: r.scopes }));
  return { links, incoming };
}

// --- reading answers ------------------------------------------------------------------------------
function num(v: unknown, fallback = 0): number {
  return typeof v === "number" && Number.isFinite(v) ? v : fallback;
}
function str(v: unknown, fallback = ""): string {
  return typeof v === "string" ? v : fallback;
}
function optStr(v: unknown): string | null {
  return typeof v === "string" ? v : null;
}

export function readSession(p: unknown): SessionItem | null {
  if (!p || typeof p !== "object") return null;
  const r = p as Record<string, unknown>;
  if (typeof r.deviceId !== "number" || typeof r.state !== "string") return null;
  return {
    deviceId: r.deviceId,
    sessionId: str(r.sessionId),
    state: r.state as LinkState,
    path: optStr(r.path),
    rttMs: typeof r.rttMs === "number" ? r.rttMs : null,
    channels: Array.isArray(r.channels) ? r.channels.filter((c): c is string => typeof c === "string") : [],
  };
}

export function readTransfer(p: unknown): LinkTransfer | null {
  if (!p || typeof p !== "object") return null;
  const r = p as Record<string, unknown>;
  if (typeof r.deviceId !== "number" || typeof r.offerId !== "number" || (r.dir !== "in" && r.dir !== "out")) return null;
  return {
    deviceId: r.deviceId,
    offerId: r.offerId,
    state: str(r.state),
    files: num(r.files),
    doneBytes: num(r.doneBytes),
    totalBytes: num(r.totalBytes),
    bytesPerSec: num(r.bytesPerSec),
    error: optStr(r.error),
    dir: r.dir,
    mode: str(r.mode),
    peerName: str(r.peerName),
    name: str(r.name),
    path: optStr(r.path),
    needsStart: r.needsStart === true,
    dest: optStr(r.dest),
    notice: optStr(r.notice),
  };
}

export function readFsProgress(p: Record<string, unknown>): FsProgress | null {
  if (typeof p.deviceId !== "number" || typeof p.xfer !== "number" || (p.dir !== "down" && p.dir !== "up")) return null;
  const state = str(p.state) as FsProgress["state"];
  const out: FsProgress = { deviceId: p.deviceId, xfer: p.xfer, dir: p.dir, name: str(p.name), done: num(p.done), total: num(p.total), state };
  return { ...out, ...(typeof p.path === "string" ? { path: p.path } : {}), ...(typeof p.error === "string" ? { error: p.error } : {}) };
}

export function readDrives(v: unknown): RemoteDrive[] {
  if (!Array.isArray(v)) return [];
  return v
    .filter((d): d is Record<string, unknown> => !!d && typeof d === "object" && typeof (d as { id?: unknown }).id === "string")
    .map((d) => ({ id: d.id as string, label: str(d.label), total: num(d.total), free: num(d.free), writable: d.writable === true }));
}

export function readClipItem(p: unknown): ClipItem | null {
  if (!p || typeof p !== "object") return null;
  const r = p as Record<string, unknown>;
  if (typeof r.id !== "number" || typeof r.deviceId !== "number" || typeof r.kind !== "string") return null;
  const created = typeof r.createdAt === "string" || typeof r.createdAt === "number" ? r.createdAt : null;
  return {
    id: r.id,
    deviceId: r.deviceId,
    deviceName: optStr(r.deviceName),
    kind: r.kind,
    mime: optStr(r.mime),
    fileName: optStr(r.fileName),
    size: typeof r.size === "number" ? r.size : null,
    createdAt: created,
    text: optStr(r.text),
  };
}

export function readSkipped(p: unknown, at: number): ClipSkipped | null {
  if (!p || typeof p !== "object") return null;
  const r = p as Record<string, unknown>;
  if (typeof r.kind !== "string") return null;
  return { kind: r.kind, size: num(r.size), limitMb: num(r.limitMb), name: optStr(r.name), at };
}

export function readIndicator(p: unknown): IndicatorRow[] {
  const rows = p && typeof p === "object" ? (p as { rows?: unknown }).rows : null;
  if (!Array.isArray(rows)) return [];
  return rows
    .filter((r): r is Record<string, unknown> => !!r && typeof r === "object" && typeof (r as { deviceId?: unknown }).deviceId === "number")
    .map((r) => ({
      deviceId: r.deviceId as number,
      name: str(r.name),
      scopes: Array.isArray(r.scopes) ? r.scopes.filter((s): s is string => typeof s === "string") : [],
      since: num(r.since),
    }));
}

const CAP_STATES: readonly string[] = ["supported", "needs_permission", "unsupported", "disabled", "checking"];

// One capability as the link commands and events give it; null when it is not one. One without its
// reason keeps a reason of "unknown" rather than passing for ready.
function capOf(v: unknown): Cap | null {
  const o = v && typeof v === "object" ? (v as Record<string, unknown>) : null;
  const state = o && typeof o.state === "string" ? o.state : null;
  if (!o || !state || !CAP_STATES.includes(state)) return null;
  if ((state === "needs_permission" || state === "unsupported") && !(o.reason && typeof (o.reason as { code?: unknown }).code === "string"))
    return { ...(o as object), state, reason: { code: "unknown", params: {} }, fix: null } as unknown as Cap;
  if (state === "disabled" && o.by !== "user" && o.by !== "policy") return null;
  return o as unknown as Cap;
}

// This computer's capability record (`link_caps_self`, `link_caps_recheck`) as rows, feature by
// feature in name order; an entry that is not a capability is left out.
export function selfCaps(record: unknown): { readonly feature: string; readonly cap: Cap }[] {
  const features = record && typeof record === "object" ? (record as { features?: unknown }).features : null;
  if (!features || typeof features !== "object" || Array.isArray(features)) return [];
  const out: { feature: string; cap: Cap }[] = [];
  for (const [feature, v] of Object.entries(features as Record<string, unknown>)) {
    const cap = capOf(v);
    if (cap) out.push({ feature, cap });
  }
  return out.sort((a, b) => (a.feature < b.feature ? -1 : a.feature > b.feature ? 1 : 0));
}

// --- link failures --------------------------------------------------------------------------------
// What failed on a device's link as it happened ("link:fail"): a feature that stopped on this side or
// the peer's, with the capability that says why. A device keeps its latest few, one per feature and side.
export interface LinkFail {
  readonly feature: string;
  readonly side: "local" | "remote";
  readonly cap: Cap;
  readonly at: number;
}

export const LINK_FAILS_KEPT = 8;

export function readLinkFail(p: unknown, at: number): { readonly deviceId: number; readonly fail: LinkFail } | null {
  const o = p && typeof p === "object" ? (p as Record<string, unknown>) : null;
  if (!o || typeof o.feature !== "string" || !o.feature || !Number.isSafeInteger(o.deviceId)) return null;
  if (o.side !== "local" && o.side !== "remote") return null;
  const cap = capOf(o.cap);
  if (!cap || cap.state === "supported" || cap.state === "checking") return null;
  return { deviceId: o.deviceId as number, fail: { feature: o.feature, side: o.side, cap, at } };
}

export function withLinkFail(list: readonly LinkFail[] | undefined, fail: LinkFail): LinkFail[] {
  const rest = (list ?? []).filter((f) => f.feature !== fail.feature || f.side !== fail.side);
  return [fail, ...rest].slice(0, LINK_FAILS_KEPT);
}

export function withoutLinkFail(list: readonly LinkFail[] | undefined, fail: LinkFail): LinkFail[] {
  return (list ?? []).filter((f) => f !== fail);
}

// --- phone companions -----------------------------------------------------------------------------
// The direct line of this computer to one of the user's phones on the local network: none yet, being
// set up, up (over the address in use), or failed with the companion's reason.
export type DroidState = "idle" | "connecting" | "ready" | "failed";

export interface DroidLine {
  readonly deviceId: number;
  readonly state: DroidState;
  readonly reason: string | null;
  readonly addr: string | null;
}

const DROID_STATES: readonly DroidState[] = ["idle", "connecting", "ready", "failed"];

export function readDroid(p: unknown): DroidLine | null {
  if (!p || typeof p !== "object") return null;
  const r = p as Record<string, unknown>;
  if (typeof r.deviceId !== "number" || !DROID_STATES.includes(r.state as DroidState)) return null;
  const state = r.state as DroidState;
  return {
    deviceId: r.deviceId,
    state,
    reason: state === "failed" && typeof r.reason === "string" ? r.reason : null,
    addr: state === "ready" && typeof r.addr === "string" ? r.addr : null,
  };
}

// The lines by device, from link_droid_status's list or one "link:droid" change at a time.
export function withDroid(lines: Readonly<Record<string, DroidLine>>, change: unknown): Readonly<Record<string, DroidLine>> {
  const items = Array.isArray(change) ? change : [change];
  let out = lines;
  for (const x of items) {
    const line = readDroid(x);
    if (line) out = { ...out, [String(line.deviceId)]: line };
  }
  return out;
}
