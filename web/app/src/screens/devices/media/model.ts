// The device page's media panels over the link audio, microphone and scenes records: reading the
// commands' answers and events, and the settings a change sends (both commands replace the whole record).

export type ShareState = "connecting" | "live" | "gated" | "failed" | "stopped";
export type Mode = "mix" | "follow";

export interface SourcePref {
  readonly deviceId: number;
  readonly enabled: boolean;
  readonly volume: number;
}
export interface AudioSettings {
  readonly listen: boolean;
  readonly mode: Mode;
  readonly sources: readonly SourcePref[];
}
export interface AudioPeer {
  readonly deviceId: number;
  readonly name: string;
  readonly state: ShareState;
  readonly failure: string | null; // the failure's reason code
  readonly route: string | null;
}
export interface AudioStatus {
  readonly listen: boolean;
  readonly mode: Mode;
  readonly peers: readonly AudioPeer[];
  readonly sharingTo: { readonly deviceId: number; readonly name: string; readonly sending: boolean } | null;
  readonly view: readonly number[];
}
export interface MicSettings {
  readonly enabled: boolean;
  readonly targets: readonly number[];
}
export interface MicTarget {
  readonly deviceId: number;
  readonly name: string;
  readonly state: ShareState;
  readonly failure: string | null;
}
export interface MicStatus {
  readonly enabled: boolean;
  readonly mode: Mode;
  readonly targets: readonly MicTarget[];
  readonly serving: { readonly deviceId: number; readonly name: string; readonly live: boolean } | null;
  readonly captureError: string | null;
}

type Rec = Record<string, unknown>;
const rec = (v: unknown): Rec => (v && typeof v === "object" && !Array.isArray(v) ? (v as Rec) : {});
const list = (v: unknown): unknown[] => (Array.isArray(v) ? v : []);
const id = (v: unknown): number | null => (typeof v === "number" && Number.isSafeInteger(v) ? v : null);
const text = (v: unknown): string | null => (typeof v === "string" ? v : null);
const STATES: readonly ShareState[] = ["connecting", "live", "gated", "failed", "stopped"];
const stateOf = (v: unknown): ShareState => (STATES.includes(v as ShareState) ? (v as ShareState) : "stopped");
const modeOf = (v: unknown): Mode => (v === "follow" ? "follow" : "mix");

// The device id commands take, from the page's device reference; null when it is not one.
export function deviceNumber(ref: string): number | null {
  if (!/^[1-9]\d{0,15}$/.test(ref)) return null;
  const n = Number(ref);
  return Number.isSafeInteger(n) ? n : null;
}

// A capability state's failure as its reason code ({"state": "unsupported", "reason": {"code": ...}}).
export function capFailure(cap: unknown): string | null {
  const c = rec(cap);
  if (c.state === "supported" || c.state === "checking" || c.state === undefined) return null;
  if (c.state === "disabled") return "disabled";
  return text(rec(c.reason).code) ?? text(c.state);
}

export function audioSettingsOf(v: unknown): AudioSettings {
  const s = rec(v);
  const sources: SourcePref[] = [];
  for (const x of list(s.sources)) {
    const r = rec(x);
    const d = id(r.deviceId);
    if (d === null) continue;
    sources.push({ deviceId: d, enabled: r.enabled !== false, volume: typeof r.volume === "number" ? r.volume : 1 });
  }
  return { listen: s.listen === true, mode: modeOf(s.mode), sources };
}

export function audioStatusOf(v: unknown): AudioStatus {
  const s = rec(v);
  const peers: AudioPeer[] = [];
  for (const x of list(s.peers)) {
    const r = rec(x);
    const d = id(r.deviceId);
    if (d === null) continue;
    peers.push({ deviceId: d, name: text(r.name) ?? "", state: stateOf(r.state), failure: capFailure(r.cap), route: text(r.route) });
  }
  const to = rec(s.sharingTo);
  const toId = id(to.deviceId);
  return {
    listen: s.listen === true,
    mode: modeOf(s.mode),
    peers,
    sharingTo: toId === null ? null : { deviceId: toId, name: text(to.name) ?? "", sending: to.sending === true },
    view: list(s.view).map(id).filter((x): x is number => x !== null),
  };
}

export function micSettingsOf(v: unknown): MicSettings {
  const s = rec(v);
  return { enabled: s.enabled === true, targets: list(s.targets).map(id).filter((x): x is number => x !== null) };
}

export function micStatusOf(v: unknown): MicStatus {
  const s = rec(v);
  const targets: MicTarget[] = [];
  for (const x of list(s.targets)) {
    const r = rec(x);
    const d = id(r.deviceId);
    if (d === null) continue;
    targets.push({ deviceId: d, name: text(r.name) ?? "", state: stateOf(r.state), failure: capFailure(r.cap) });
  }
  const sv = rec(s.serving);
  const svId = id(sv.deviceId);
  return {
    enabled: s.enabled === true,
    mode: modeOf(s.mode),
    targets,
    serving: svId === null ? null : { deviceId: svId, name: text(sv.name) ?? "", live: sv.live === true },
    captureError: capFailure(s.captureError),
  };
}

export const VOLUME_MAX = 2;

// This device's source preference: its own entry (the first one counts), else enabled at full volume.
export function sourceOf(s: AudioSettings, device: number): SourcePref {
  return s.sources.find((p) => p.deviceId === device) ?? { deviceId: device, enabled: true, volume: 1 };
}

// The settings with this device's preference changed: its first entry replaced (later duplicates, which
// never counted, dropped), or one added; the volume kept within what the controller stores.
export function withSource(s: AudioSettings, device: number, change: Partial<Pick<SourcePref, "enabled" | "volume">>): AudioSettings {
  const now = sourceOf(s, device);
  const volume = Math.min(VOLUME_MAX, Math.max(0, Number.isFinite(change.volume) ? (change.volume as number) : now.volume));
  const next: SourcePref = { deviceId: device, enabled: change.enabled ?? now.enabled, volume };
  const at = s.sources.findIndex((p) => p.deviceId === device);
  const others = s.sources.filter((p) => p.deviceId !== device);
  const sources = at < 0 ? [...s.sources, next] : [...others.slice(0, at), next, ...others.slice(at)];
  return { ...s, sources };
}

// Whether the microphone goes to this device by the settings (a view carries it too, whatever they say):
// listed, or in follow mode with an empty list, which lists every device.
export function micSendsTo(s: MicSettings, mode: Mode, device: number): boolean {
  if (!s.enabled) return false;
  if (mode === "follow" && s.targets.length === 0) return true;
  return s.targets.includes(device);
}

// The settings that send (or stop sending) the microphone to this device and keep the others as they
// were. In follow mode an empty list means every device, so the last listed device going off turns the
// microphone off rather than leaving an empty list; "every device but this one" cannot be said without
// naming them, so turning one off from "every device" turns the microphone off ("allOff" says so).
export function micToggle(s: MicSettings, mode: Mode, device: number, on: boolean): { settings: MicSettings; allOff: boolean } {
  if (on) {
    if (micSendsTo(s, mode, device)) return { settings: s, allOff: false };
    const targets = s.targets.includes(device) ? s.targets : [...s.targets, device];
    return { settings: { enabled: true, targets }, allOff: false };
  }
  if (!micSendsTo(s, mode, device)) return { settings: s, allOff: false };
  if (mode === "follow" && s.targets.length === 0) return { settings: { enabled: false, targets: [] }, allOff: true };
  const targets = s.targets.filter((d) => d !== device);
  return { settings: { enabled: targets.length > 0, targets }, allOff: false };
}

// Scenes: the saved arrangements and which one runs.
export interface SceneScreen {
  readonly localMonitorId: string;
  readonly deviceId: number;
  readonly remoteMonitorId: string;
}
export interface Scene {
  readonly id: number;
  readonly name: string;
  readonly hotkey: string;
  readonly mic: boolean;
  readonly screens: readonly SceneScreen[];
}
// The switches of the scenes' configuration: sound and microphone of the scenes' devices, viewer windows
// kept open between scenes, and system keys (Super) sent to the device in a scene window.
export interface SceneMedia {
  readonly audio: boolean;
  readonly mic: boolean;
  readonly prewarm: boolean;
  readonly superKeys: boolean;
}
export interface Scenes {
  readonly scenes: readonly Scene[];
  readonly active: number | null;
  readonly error: { readonly code: string; readonly scene: number | null } | null;
  readonly media: SceneMedia;
  readonly local: readonly LocalMonitor[];
}

export const HOME_SCENE = 1;

export function scenesOf(answer: unknown): Scenes {
  const a = rec(answer);
  const scenes: Scene[] = [];
  for (const x of list(rec(a.config).scenes)) {
    const r = rec(x);
    const sid = id(r.id);
    if (sid === null) continue;
    const screens: SceneScreen[] = [];
    for (const y of list(r.screens)) {
      const q = rec(y);
      const d = id(q.deviceId);
      const local = text(q.localMonitorId);
      const remote = text(q.remoteMonitorId);
      if (d !== null && local !== null && remote !== null) screens.push({ localMonitorId: local, deviceId: d, remoteMonitorId: remote });
    }
    scenes.push({ id: sid, name: text(r.name) ?? "", hotkey: text(r.hotkey) ?? "", mic: r.mic === true, screens });
  }
  const c = rec(a.config);
  const media = { audio: c.audio !== false, mic: c.mic === true, prewarm: c.prewarm !== false, superKeys: c.superKeys !== false };
  const local: LocalMonitor[] = [];
  for (const x of list(a.local)) {
    const l = rec(x);
    const lid = text(l.id);
    if (lid !== null) local.push({ id: lid, name: text(l.name) ?? "", w: size(l.w), h: size(l.h) });
  }
  return { scenes, active: id(rec(a.state).active), error: null, media, local };
}

// A scene as the editor changes it for one device: its name, hotkey and microphone, and for each local
// monitor the device's monitor it shows ("" for none). Monitors given to other devices stay theirs.
export interface SceneDraft {
  readonly id: number; // 0 for a new scene: the configuration numbers it
  readonly name: string;
  readonly hotkey: string;
  readonly mic: boolean;
  readonly screens: Readonly<Record<string, string>>; // local monitor id -> remote monitor id of the device
}

export function draftOf(scene: Scene | null, device: number): SceneDraft {
  const screens: Record<string, string> = {};
  for (const a of scene?.screens ?? []) if (a.deviceId === device) screens[a.localMonitorId] = a.remoteMonitorId;
  return { id: scene?.id ?? 0, name: scene?.name ?? "", hotkey: scene?.hotkey ?? "", mic: scene?.mic ?? false, screens };
}

// The scene a draft makes: the other devices' monitors kept where no choice for this device took their
// place, this device's chosen monitors in the local monitors' order after them.
export function sceneOfDraft(d: SceneDraft, before: Scene | null, device: number, local: readonly string[]): Scene {
  const mine = Object.entries(d.screens).filter(([, remote]) => remote !== "");
  const taken = new Set(mine.map(([l]) => l));
  const kept = (before?.screens ?? []).filter((a) => a.deviceId !== device && !taken.has(a.localMonitorId));
  const order = (l: string) => {
    const i = local.indexOf(l);
    return i < 0 ? local.length : i;
  };
  const added = mine.sort((x, y) => order(x[0]) - order(y[0])).map(([localMonitorId, remoteMonitorId]) => ({ localMonitorId, deviceId: device, remoteMonitorId }));
  return { id: d.id, name: d.name.trim(), hotkey: d.hotkey.trim(), mic: d.mic, screens: [...kept, ...added] };
}

// The whole configuration link_scenes_set takes, with one scene put in place (a new one at the end) or
// taken out. The hotkeys' check and the new scene's number are the back end's.
export function scenesConfig(s: Scenes, change: { put: Scene } | { remove: number }): unknown {
  let scenes = [...s.scenes];
  if ("put" in change) {
    const at = change.put.id === 0 ? -1 : scenes.findIndex((x) => x.id === change.put.id);
    scenes = at < 0 ? [...scenes, change.put] : scenes.map((x, i) => (i === at ? change.put : x));
  } else {
    scenes = scenes.filter((x) => x.id !== change.remove);
  }
  return {
    scenes: scenes.map((x) => ({ id: x.id, name: x.name, hotkey: x.hotkey, mic: x.mic, screens: x.screens.map((a) => ({ localMonitorId: a.localMonitorId, deviceId: a.deviceId, remoteMonitorId: a.remoteMonitorId })) })),
    audio: s.media.audio,
    mic: s.media.mic,
    prewarm: s.media.prewarm,
  };
}

// A "link:scenes" event: the run state, or an apply that failed.
export function withScenesEvent(s: Scenes, payload: unknown): Scenes {
  const p = rec(payload);
  if (typeof p.error === "string") return { ...s, error: { code: p.error, scene: id(p.scene) } };
  const active = id(p.active);
  return active === null ? s : { ...s, active, error: null };
}

// The scenes that show this device, in their saved order (the home scene shows nothing).
export function scenesShowing(s: Scenes, device: number): Scene[] {
  return s.scenes.filter((x) => x.id !== HOME_SCENE && x.screens.some((a) => a.deviceId === device));
}

// The monitor map of a device's view: for each of its monitors whether the view shows it, leaves it out,
// or takes it in turn with the other switchable ones, and on which of this computer's monitors it goes.
export type MapMode = "show" | "exclude" | "switchable";
export const MAP_MODES: readonly MapMode[] = ["show", "exclude", "switchable"];

export interface MapEntry {
  readonly remoteMonitorId: string;
  readonly localMonitorId: string | null;
  readonly mode: MapMode;
  readonly name: string;
  readonly w: number;
  readonly h: number;
  readonly primary: boolean;
  readonly missing: boolean;
}

export interface LocalMonitor {
  readonly id: string;
  readonly name: string;
  readonly w: number;
  readonly h: number;
}

export interface ScreenMapStatus {
  readonly entries: readonly MapEntry[];
  readonly active: string | null;
  readonly local: readonly LocalMonitor[];
  readonly viewing: boolean;
}

const size = (v: unknown): number => (typeof v === "number" && Number.isInteger(v) && v >= 0 ? v : 0);

export function screenMapOf(answer: unknown): ScreenMapStatus {
  const a = rec(answer);
  const m = rec(a.map);
  const entries: MapEntry[] = [];
  for (const x of list(m.entries)) {
    const e = rec(x);
    const remote = text(e.remoteMonitorId);
    if (remote === null || !MAP_MODES.includes(e.mode as MapMode)) continue;
    entries.push({ remoteMonitorId: remote, localMonitorId: text(e.localMonitorId), mode: e.mode as MapMode, name: text(e.name) ?? "", w: size(e.w), h: size(e.h), primary: e.primary === true, missing: e.missing === true });
  }
  const local: LocalMonitor[] = [];
  for (const x of list(a.local)) {
    const l = rec(x);
    const lid = text(l.id);
    if (lid !== null) local.push({ id: lid, name: text(l.name) ?? "", w: size(l.w), h: size(l.h) });
  }
  return { entries, active: text(m.active), local, viewing: a.viewing === true };
}

// What a save sends: each monitor's mode and local monitor (the rest the peer reports), and the switchable
// monitor shown now, or none when the chosen one is no longer switchable (the first switchable one is
// then shown).
export function mapToSet(entries: readonly MapEntry[], active: string | null): { entries: { remoteMonitorId: string; localMonitorId: string | null; mode: MapMode }[]; active: string | null } {
  const switchable = entries.some((e) => e.mode === "switchable" && e.remoteMonitorId === active);
  return {
    entries: entries.map((e) => ({ remoteMonitorId: e.remoteMonitorId, localMonitorId: e.localMonitorId, mode: e.mode })),
    active: switchable ? active : null,
  };
}

// The monitors a view of the map shows: every shown one the peer reports, and one switchable monitor
// (the chosen one, else the first), as the view asks the peer for them.
export function mapShows(entries: readonly MapEntry[], active: string | null): string[] {
  const shownNow = entries.filter((e) => e.mode === "show" && !e.missing).map((e) => e.remoteMonitorId);
  const turns = entries.filter((e) => e.mode === "switchable" && !e.missing);
  const pick = turns.find((e) => e.remoteMonitorId === active) ?? turns[0];
  return pick ? [...shownNow, pick.remoteMonitorId] : shownNow;
}
