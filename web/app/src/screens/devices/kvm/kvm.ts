// The keyboard and mouse sharing state the device pages show: the controller's status ("kvm:state"),
// the computers with their monitors (kvm_devices, again on "kvm:devices-changed"), the layout
// (kvm_layout_get, again on "kvm:layout-changed"), the settings, and the failures of control
// ("kvm:connect-failed", "kvm:rejected", "kvm:error").
import { call, on } from "../../../core/bridge";
import { shownError, type Shown } from "../../../core/errors";
import { Store } from "../../../core/store";
import { withFailure, withOpenClosed, withSessionsUp, type KvmFailure, type KvmFailureEvent } from "./failures";
import { readScreens, type Screen } from "./layout";

export interface KvmSession {
  readonly sessionId: string;
  readonly deviceId: number;
  readonly name: string;
  readonly role: "target" | "controller";
  readonly state: string;
  readonly via: string;
  readonly rttMs: number | null;
}

export interface KvmStatus {
  readonly supported: boolean;
  readonly enabled: boolean;
  readonly controllable: boolean;
  readonly state: string;
  readonly sessions: readonly KvmSession[];
  readonly emergencyKeys: string;
  readonly lastError: string | null;
  readonly unsupportedReason: string | null;
}

export interface KvmDevice {
  readonly deviceId: number;
  readonly name: string;
  readonly online: boolean;
  readonly isThis: boolean;
  readonly keyChanged: boolean;
  readonly inputGranted: boolean;
  readonly screens: readonly Screen[];
}

export interface KvmHotkeys {
  readonly back: string;
  readonly devices: Readonly<Record<string, string>>;
  readonly order: string;
}

export interface KvmSettings {
  readonly enabled: boolean;
  readonly controllable: boolean;
  readonly mode: string;
  readonly edgeSwitch: boolean;
  readonly edgeDelayMs: number;
  readonly clipboard: boolean;
  readonly lockSecureOnControl: boolean;
  readonly hotkeys: KvmHotkeys;
  readonly [key: string]: unknown;
}

export interface KvmLayout {
  readonly version: number;
  readonly layout: unknown;
  readonly conflict?: string;
  readonly serverVersion?: number;
  readonly published?: boolean;
}

export interface KvmView {
  readonly status: KvmStatus | null;
  readonly devices: readonly KvmDevice[] | null;
  readonly devicesError: Shown | null;
  readonly layout: KvmLayout | null;
  readonly layoutError: Shown | null;
  readonly settings: KvmSettings | null;
  readonly layoutSeq: number;
}

export const kvmStore = new Store<KvmView>({ status: null, devices: null, devicesError: null, layout: null, layoutError: null, settings: null, layoutSeq: 0 });

// Reads this computer's monitors again (after one was plugged in or its resolution changed), then the
// computers' list the layout is drawn from.
export async function refreshMonitors(signal: AbortSignal): Promise<Screen[]> {
  const screens = readScreens(await call("kvm_monitors", { refresh: true }, { signal }));
  await loadKvmDevices();
  return screens;
}

export function readKvmDevices(v: unknown): KvmDevice[] {
  if (!Array.isArray(v)) return [];
  return v
    .filter((r): r is Record<string, unknown> => !!r && typeof r === "object" && typeof (r as { deviceId?: unknown }).deviceId === "number")
    .map((r) => ({
      deviceId: r.deviceId as number,
      name: typeof r.name === "string" ? r.name : "",
      online: r.online === true,
      isThis: r.isThis === true,
      keyChanged: r.keyChanged === true,
      inputGranted: r.inputGranted === true,
      screens: readScreens(r.screens),
    }));
}

// States of a session this computer drives once it is up.
const UP = new Set(["ready", "remote"]);

export function setStatus(v: unknown): void {
  if (!v || typeof v !== "object" || !Array.isArray((v as KvmStatus).sessions)) return;
  const status = v as KvmStatus;
  kvmStore.set((s) => ({ ...s, status }));
  const up = status.sessions.filter((x) => UP.has(x.state)).map((x) => x.deviceId);
  kvmFailStore.set((f) => {
    const list = withSessionsUp(withOpenClosed(f.list), up);
    return list === f.list ? f : { ...f, list };
  });
}

export async function loadKvmStatus(signal?: AbortSignal): Promise<void> {
  setStatus(await call("kvm_status", {}, { signal }));
}

export async function loadKvmDevices(): Promise<void> {
  try {
    const devices = readKvmDevices(await call("kvm_devices", {}));
    kvmStore.set((s) => ({ ...s, devices, devicesError: null }));
  } catch (e) {
    kvmStore.set((s) => ({ ...s, devicesError: shownError(e) }));
  }
}

export async function loadLayout(): Promise<void> {
  try {
    const layout = (await call("kvm_layout_get", {})) as KvmLayout;
    kvmStore.set((s) => ({ ...s, layout, layoutError: null, layoutSeq: s.layoutSeq + 1 }));
  } catch (e) {
    kvmStore.set((s) => ({ ...s, layoutError: shownError(e) }));
  }
}

export function setLayout(layout: KvmLayout): void {
  kvmStore.set((s) => ({ ...s, layout, layoutError: null, layoutSeq: s.layoutSeq + 1 }));
}

export async function loadSettings(): Promise<void> {
  const settings = (await call("kvm_settings_get", {})) as KvmSettings;
  kvmStore.set((s) => ({ ...s, settings }));
}

export function setSettings(settings: unknown): void {
  if (settings && typeof settings === "object" && typeof (settings as KvmSettings).hotkeys === "object") kvmStore.set((s) => ({ ...s, settings: settings as KvmSettings }));
}

// The controller's failures since the page started, newest first (failures.ts), and whether it told
// any: before that, its status's last error is the one there is.
export const kvmFailStore = new Store<{ readonly list: readonly KvmFailure[]; readonly heard: boolean }>({ list: [], heard: false });
let failSeq = 0;

function noteFailure(event: KvmFailureEvent): (payload: unknown) => void {
  return (payload) => kvmFailStore.set((f) => ({ list: withFailure(f.list, event, payload, ++failSeq), heard: true }));
}

// What the controller tells as it happens, beyond its status: each device's control through its
// picture ("kvm:view-mode"), its latest latency ("kvm:latency"), and the sharing session's last
// clipboard handover ("kvm:clipboard", which names no device).
export interface KvmViewMode {
  readonly state: "pending" | "active" | "off";
  readonly input: string | null;
  readonly reason: string | null;
}

export interface KvmClip {
  readonly direction: "in" | "out";
  readonly ok: boolean;
  readonly reason: string | null;
  readonly at: number;
}

export interface KvmLive {
  readonly viewMode: Readonly<Record<string, KvmViewMode>>;
  readonly latency: Readonly<Record<string, { readonly ms: number; readonly at: number }>>;
  readonly clip: KvmClip | null;
}

export const kvmLiveStore = new Store<KvmLive>({ viewMode: {}, latency: {}, clip: null });

const fields = (p: unknown): Record<string, unknown> | null => (p && typeof p === "object" && !Array.isArray(p) ? (p as Record<string, unknown>) : null);
const code = (v: unknown): string | null => (typeof v === "string" && v !== "" ? v : null);

export function withViewMode(live: KvmLive, p: unknown): KvmLive {
  const o = fields(p);
  if (!o || !Number.isSafeInteger(o.deviceId) || (o.state !== "pending" && o.state !== "active" && o.state !== "off")) return live;
  return { ...live, viewMode: { ...live.viewMode, [String(o.deviceId)]: { state: o.state, input: code(o.input), reason: code(o.reason) } } };
}

export function withLatency(live: KvmLive, p: unknown, at: number): KvmLive {
  const o = fields(p);
  if (!o || !Number.isSafeInteger(o.deviceId) || !Number.isSafeInteger(o.ms) || (o.ms as number) < 0) return live;
  return { ...live, latency: { ...live.latency, [String(o.deviceId)]: { ms: o.ms as number, at } } };
}

export function withClip(live: KvmLive, p: unknown, at: number): KvmLive {
  const o = fields(p);
  if (!o || (o.direction !== "in" && o.direction !== "out") || typeof o.ok !== "boolean") return live;
  return { ...live, clip: { direction: o.direction, ok: o.ok, reason: code(o.reason), at } };
}

let started = false;

export function startKvm(): void {
  if (started) return;
  started = true;
  on("kvm:state", setStatus);
  on("kvm:devices-changed", () => void loadKvmDevices());
  // Every load hands the layout to the back end's controller, which tells of it with this event again:
  // only a layout other than the one last told of is read anew, or each read would bring the next.
  let told = "";
  on("kvm:layout-changed", (p) => {
    const key = JSON.stringify(p ?? null);
    if (key === told) return;
    told = key;
    void loadLayout();
  });
  on("kvm:monitors", () => void loadKvmDevices());
  for (const event of ["kvm:connect-failed", "kvm:rejected", "kvm:error"] as const) on(event, noteFailure(event));
  on("kvm:view-mode", (p) => kvmLiveStore.set((v) => withViewMode(v, p)));
  on("kvm:latency", (p) => kvmLiveStore.set((v) => withLatency(v, p, Date.now())));
  on("kvm:clipboard", (p) => kvmLiveStore.set((v) => withClip(v, p, Date.now())));
}
