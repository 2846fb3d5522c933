// The devices store: the service's device list, the links, file sets, remote drives, grants, the
// clipboard and the indicator's rows, fed by the link events and refreshed from the commands after
// each change the page makes. Only the tunnels' counters have no event: their panel reads them while
// it is shown.
import { call, on } from "../../core/bridge";
import { shownError, type Shown } from "../../core/errors";
import { Store } from "../../core/store";
import { accountStore } from "../account/account";
import {
  readClipItem,
  readDrives,
  readLinkFail,
  readFsProgress,
  readIndicator,
  readSession,
  readSkipped,
  readTransfer,
  withFsProgress,
  withDroid,
  withHistory,
  withLinkFail,
  withoutDrive,
  withoutLinkFail,
  withSession,
  withSkipped,
  withStatus,
  withTransfer,
  withTransfers,
  type CapPair,
  type ClipSettings,
  type ClipView,
  type DeviceEntry,
  type DroidLine,
  type LinkFail,
  type DevicesAnswer,
  type FsProgress,
  type GrantsView,
  type IndicatorRow,
  type LinkTrack,
  type LinkTransfer,
  type LocalDrives,
  type PublishStatus,
  type RemoteDrive,
  type SessionItem,
  type Tunnel,
} from "./model";

export interface ListState {
  readonly state: "idle" | "loading" | "ready" | "failed";
  readonly devices: readonly DeviceEntry[];
  readonly publish: PublishStatus | null;
  readonly error: Shown | null;
  readonly at: number | null; // when the list shown was fetched
}

export interface PairsState {
  readonly pairs: readonly CapPair[] | null;
  readonly error: Shown | null;
}

export interface FsNotice {
  readonly seq: number;
  readonly kind: "changed" | "closed" | "gone";
  readonly drive: string | null;
  readonly path: string | null;
}

export interface DevicesView {
  readonly list: ListState;
  readonly tracks: Readonly<Record<string, LinkTrack>>;
  readonly transfers: Readonly<Record<string, LinkTransfer>>;
  readonly fsXfers: Readonly<Record<string, FsProgress>>;
  readonly remoteDrives: Readonly<Record<string, readonly RemoteDrive[]>>;
  readonly fsNotices: Readonly<Record<string, FsNotice>>; // by device
  readonly localDrives: LocalDrives | null;
  readonly tunnels: readonly Tunnel[];
  readonly grants: GrantsView | null;
  readonly clip: ClipView;
  readonly droid: Readonly<Record<string, DroidLine>>; // the phones' direct lines, by device id
  readonly linkFails: Readonly<Record<string, readonly LinkFail[]>>; // by device id, newest first
  readonly indicator: readonly IndicatorRow[];
  readonly pairs: Readonly<Record<string, PairsState>>;
  readonly fingerprints: Readonly<Record<string, string>> | null;
  readonly fingerprintError: Shown | null;
  // Raised by the events after which capability pairs and audit pages are read again.
  readonly capsSeq: number;
  readonly auditSeq: number;
}

export const initialDevices: DevicesView = {
  list: { state: "idle", devices: [], publish: null, error: null, at: null },
  tracks: {},
  transfers: {},
  fsXfers: {},
  remoteDrives: {},
  fsNotices: {},
  localDrives: null,
  tunnels: [],
  grants: null,
  clip: { settings: null, lastSent: null, lastReceived: null, skipped: [], history: [] },
  droid: {},
  linkFails: {},
  indicator: [],
  pairs: {},
  fingerprints: null,
  fingerprintError: null,
  capsSeq: 0,
  auditSeq: 0,
};

export const devicesStore = new Store<DevicesView>(initialDevices);

function set(change: (v: DevicesView) => DevicesView): void {
  devicesStore.set(change);
}

// --- loading ---------------------------------------------------------------------------------------
export async function loadDevices(refresh = false, signal?: AbortSignal): Promise<void> {
  set((v) => ({ ...v, list: { ...v.list, state: "loading" } }));
  try {
    const answer = (await call("link_devices", { refresh }, { signal })) as DevicesAnswer;
    set((v) => ({ ...v, list: { state: "ready", devices: answer.devices ?? [], publish: answer.publish ?? null, error: null, at: Date.now() } }));
  } catch (e) {
    // The list fetched before stays shown, with the failure above it.
    set((v) => ({ ...v, list: { ...v.list, state: "failed", error: shownError(e) } }));
    throw e;
  }
}

// Reads the list again, at most one read at a time: asked for while one runs, one more follows it. A list
// that changed for many devices at once tells of each of them (one "link:caps" apiece), and ten thousand
// reads of ten thousand devices would hold the page for minutes.
let reading: Promise<void> | null = null;
let again = false;

export function reloadDevices(): void {
  if (reading) {
    again = true;
    return;
  }
  reading = loadDevices()
    .catch(() => {})
    .finally(() => {
      reading = null;
      if (again) {
        again = false;
        reloadDevices();
      }
    });
}

export async function loadStatus(): Promise<void> {
  const status = (await call("link_status", {})) as { sessions?: unknown[] };
  const items = (status.sessions ?? []).map(readSession).filter((s): s is SessionItem => s !== null);
  set((v) => ({ ...v, tracks: withStatus(v.tracks, items, Date.now()) }));
}

export async function loadTransfers(): Promise<void> {
  const list = (await call("link_transfers", {})) as unknown[];
  const all = list.map(readTransfer).filter((t): t is LinkTransfer => t !== null);
  set((v) => ({ ...v, transfers: withTransfers(v.transfers, all) }));
}

export async function loadGrants(): Promise<void> {
  const grants = (await call("grants_state", {})) as GrantsView;
  set((v) => ({ ...v, grants }));
}

export function setGrants(grants: unknown): void {
  if (grants && typeof grants === "object" && Array.isArray((grants as GrantsView).mine)) set((v) => ({ ...v, grants: grants as GrantsView, capsSeq: v.capsSeq + 1 }));
}

export async function loadClip(): Promise<void> {
  const settings = (await call("clip_settings", {})) as ClipSettings;
  set((v) => ({ ...v, clip: { ...v.clip, settings } }));
}

export function setClipSettings(settings: unknown): void {
  if (settings && typeof settings === "object" && Array.isArray((settings as ClipSettings).autoReceiveFrom))
    set((v) => ({ ...v, clip: { ...v.clip, settings: settings as ClipSettings } }));
}

export async function loadLocalDrives(): Promise<void> {
  const drives = (await call("link_drives", {})) as LocalDrives;
  set((v) => ({ ...v, localDrives: drives }));
}

export function setLocalDrives(drives: unknown): void {
  if (drives && typeof drives === "object" && Array.isArray((drives as LocalDrives).drives)) set((v) => ({ ...v, localDrives: drives as LocalDrives }));
}

export async function loadTunnels(): Promise<void> {
  const tunnels = (await call("link_tunnels", {})) as Tunnel[];
  set((v) => ({ ...v, tunnels }));
}

export async function loadPairs(deviceId: number, signal?: AbortSignal): Promise<void> {
  const key = String(deviceId);
  try {
    const pairs = (await call("link_pair_caps", { deviceId }, { signal })) as CapPair[];
    set((v) => ({ ...v, pairs: { ...v.pairs, [key]: { pairs, error: null } } }));
  } catch (e) {
    set((v) => ({ ...v, pairs: { ...v.pairs, [key]: { pairs: v.pairs[key]?.pairs ?? null, error: shownError(e) } } }));
    throw e;
  }
}

// The fingerprints of the keys the devices published, as the pairing questions show them.
export async function loadFingerprints(): Promise<void> {
  try {
    const rows = (await call("kvm_devices", {})) as { deviceId: number; fingerprint: string }[];
    const prints: Record<string, string> = {};
    for (const r of rows) if (typeof r.deviceId === "number" && typeof r.fingerprint === "string") prints[String(r.deviceId)] = r.fingerprint;
    set((v) => ({ ...v, fingerprints: prints, fingerprintError: null }));
  } catch (e) {
    set((v) => ({ ...v, fingerprintError: shownError(e) }));
  }
}

// The peer sends its drive list when its file channel opens; asked again on a channel already open, the
// command waits for a change that may not come ("fs_timeout"): then the channel is opened anew.
export async function loadRemoteDrives(deviceId: number, signal?: AbortSignal): Promise<void> {
  const ask = async () => readDrives(((await call("link_drives", { deviceId }, { signal })) as { drives?: unknown }).drives);
  let drives: RemoteDrive[];
  try {
    drives = await ask();
  } catch (e) {
    if (shownError(e).code !== "fs_timeout") throw e;
    await call("link_fs", { deviceId, req: { op: "close" } }, { signal });
    drives = await ask();
  }
  set((v) => ({ ...v, remoteDrives: { ...v.remoteDrives, [String(deviceId)]: drives } }));
}

export function nameOf(deviceId: number): string {
  const d = devicesStore.get().list.devices.find((x) => x.deviceId === deviceId);
  return d && d.name ? d.name : `#${deviceId}`;
}

// --- events ----------------------------------------------------------------------------------------
function onDrive(p: unknown): void {
  if (!p || typeof p !== "object") return;
  const r = p as Record<string, unknown>;
  const device = typeof r.deviceId === "number" ? String(r.deviceId) : null;
  switch (r.kind) {
    case "local":
      void loadLocalDrives().catch(() => {});
      return;
    case "remote":
      if (device) set((v) => ({ ...v, remoteDrives: { ...v.remoteDrives, [device]: readDrives(r.drives) } }));
      return;
    case "gone":
      if (device && typeof r.drive === "string") {
        const drive = r.drive;
        set((v) => ({
          ...v,
          remoteDrives: { ...v.remoteDrives, [device]: withoutDrive(v.remoteDrives[device] ?? [], drive) },
          fsNotices: { ...v.fsNotices, [device]: { seq: (v.fsNotices[device]?.seq ?? 0) + 1, kind: "gone", drive, path: null } },
        }));
      }
      return;
    case "changed":
      if (device)
        set((v) => ({
          ...v,
          fsNotices: { ...v.fsNotices, [device]: { seq: (v.fsNotices[device]?.seq ?? 0) + 1, kind: "changed", drive: typeof r.drive === "string" ? r.drive : null, path: typeof r.path === "string" ? r.path : null } },
        }));
      return;
    case "closed":
      if (device)
        set((v) => ({ ...v, fsNotices: { ...v.fsNotices, [device]: { seq: (v.fsNotices[device]?.seq ?? 0) + 1, kind: "closed", drive: null, path: null } } }));
      return;
    case "progress": {
      const progress = readFsProgress(r);
      if (progress) set((v) => ({ ...v, fsXfers: withFsProgress(v.fsXfers, progress) }));
      return;
    }
  }
}

// Clipboard sync runs once this computer is a registered device of the signed-in account: what its
// settings say to send goes out from then on, after a restart too, without the person opening a screen.
function startClipSync(): void {
  let asked = false;
  const check = () => {
    const a = accountStore.get();
    if (asked || a.phase !== "signedIn" || !a.device) return;
    asked = true;
    void call("clip_start", {}).catch(() => {
      asked = false;
    });
  };
  accountStore.subscribe(check);
  check();
}

// The person has read a failure of the link and puts it away.
export function dismissLinkFail(deviceId: number, fail: LinkFail): void {
  set((v) => ({ ...v, linkFails: { ...v.linkFails, [String(deviceId)]: withoutLinkFail(v.linkFails[String(deviceId)], fail) } }));
}

let started = false;

export function startDevices(): void {
  if (started) return;
  started = true;
  on("link:session", (p) => {
    const item = readSession(p);
    if (item) set((v) => ({ ...v, tracks: withSession(v.tracks, item, Date.now()), capsSeq: v.capsSeq + 1 }));
  });
  on("link:caps", () => {
    set((v) => ({ ...v, capsSeq: v.capsSeq + 1 }));
    reloadDevices();
  });
  on("link:transfer", (p) => {
    const t = readTransfer(p);
    if (t) set((v) => ({ ...v, transfers: withTransfer(v.transfers, t) }));
  });
  on("link:drive", onDrive);
  on("link:fail", (p) => {
    const got = readLinkFail(p, Date.now());
    if (got) set((v) => ({ ...v, linkFails: { ...v.linkFails, [String(got.deviceId)]: withLinkFail(v.linkFails[String(got.deviceId)], got.fail) } }));
  });
  on("grants:changed", () => {
    set((v) => ({ ...v, capsSeq: v.capsSeq + 1 }));
    void loadGrants().catch(() => {});
  });
  on("link:consent", () => set((v) => ({ ...v, auditSeq: v.auditSeq + 1 })));
  on("clip:sent", (p) => {
    const item = readClipItem(p);
    if (item) set((v) => ({ ...v, clip: { ...v.clip, lastSent: item, history: withHistory(v.clip.history, { dir: "sent", item, raw: p }) } }));
  });
  on("clip:received", (p) => {
    const item = readClipItem(p);
    if (item) set((v) => ({ ...v, clip: { ...v.clip, lastReceived: item, history: withHistory(v.clip.history, { dir: "received", item, raw: p }) } }));
  });
  startClipSync();
  on("link:droid", (p) => set((v) => ({ ...v, droid: withDroid(v.droid, p) })));
  void call("link_droid_status", {}).then(
    (list) => set((v) => ({ ...v, droid: withDroid(v.droid, list) })),
    () => {},
  );
  on("clip:skipped", (p) => {
    const skipped = readSkipped(p, Date.now());
    if (skipped) set((v) => ({ ...v, clip: withSkipped(v.clip, skipped) }));
  });
  on("link:indicator", (p) => set((v) => ({ ...v, indicator: readIndicator(p), auditSeq: v.auditSeq + 1 })));
  // What costs nothing and needs no service: links and file sets under way.
  void loadStatus().catch(() => {});
  void loadTransfers().catch(() => {});
}
