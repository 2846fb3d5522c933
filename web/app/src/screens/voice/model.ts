// The voice room as the page knows it: the connection and room from "voice:state", who is speaking from
// "voice:speaking", the microphone's level from "voice:level", the round trip from "voice:rtt" and the
// service's last complaint from "voice:error". The back end says nothing on request, so the page's
// picture is what these events told it since the window opened.

export type Phase = "off" | "connected" | "lost";

export interface Member {
  readonly id: string;
  readonly speaking: boolean;
  // The playback volume this page set for the member (1 = as sent), and whether the page asked the
  // service to mute them.
  readonly volume: number;
  readonly muted: boolean;
}

export interface VoiceView {
  readonly phase: Phase;
  // The person asked to disconnect: the "connected false" that follows is theirs, not a lost link.
  readonly closing: boolean;
  readonly inRoom: boolean;
  readonly roomId: string | null;
  readonly userCount: number;
  readonly maxUsers: number;
  readonly members: readonly Member[];
  // The volumes this page set during the connection, by member: the back end keeps them until the
  // connection ends, so a member heard again (in this room or the next) plays at theirs.
  readonly volumes: ReadonlyMap<string, number>;
  readonly mic: number;
  readonly rttMs: number | null;
  // When the service was last heard from (the page's clock, ms): the connection's start, then each
  // answer to a ping, member's speaking or complaint. Null while not connected.
  readonly heardAt: number | null;
  readonly error: string | null;
  readonly muted: boolean;
  readonly deafened: boolean;
}

export const initialVoice: VoiceView = {
  phase: "off",
  closing: false,
  inRoom: false,
  roomId: null,
  userCount: 0,
  maxUsers: 0,
  members: [],
  volumes: new Map(),
  mic: 0,
  rttMs: null,
  heardAt: null,
  error: null,
  muted: false,
  deafened: false,
};

// The back end keeps at most this many members of a room; the page keeps no more.
export const MAX_MEMBERS = 256;

function record(p: unknown): Record<string, unknown> {
  return p && typeof p === "object" ? (p as Record<string, unknown>) : {};
}

function count(v: unknown): number {
  return typeof v === "number" && Number.isInteger(v) && v >= 0 && v <= 65535 ? v : 0;
}

// The back end pings the service every five seconds and each answer reaches the page as "voice:rtt".
// Past two pings without any word from the service it is not answering, whatever the link's state.
export const SILENT_AFTER_MS = 12_000;

// Connected, and the service has not been heard from for that long (a member shown speaking is being
// heard).
export function isSilent(v: VoiceView, now: number): boolean {
  if (v.phase !== "connected" || v.heardAt === null || v.members.some((m) => m.speaking)) return false;
  return now - v.heardAt >= SILENT_AFTER_MS;
}

function heard(v: VoiceView, now: number): VoiceView {
  return v.phase === "connected" ? { ...v, heardAt: now } : v;
}

export function withState(v: VoiceView, payload: unknown, now: number = Date.now()): VoiceView {
  const p = record(payload);
  if (typeof p.connected !== "boolean") return v;
  if (!p.connected) {
    // A link that ended by itself leaves the connection in place until the person disconnects.
    const phase: Phase = v.closing || v.phase === "off" ? "off" : "lost";
    return {
      ...v,
      phase,
      closing: false,
      inRoom: false,
      roomId: null,
      userCount: 0,
      maxUsers: 0,
      members: [],
      volumes: phase === "off" ? new Map() : v.volumes,
      mic: phase === "off" ? 0 : v.mic,
      rttMs: phase === "off" ? null : v.rttMs,
      heardAt: null,
      muted: phase === "off" ? false : v.muted,
      deafened: phase === "off" ? false : v.deafened,
    };
  }
  const inRoom = p.in_room === true;
  const roomId = inRoom && typeof p.room_id === "string" ? p.room_id : null;
  const sameRoom = inRoom && roomId === v.roomId;
  return {
    ...v,
    phase: "connected",
    closing: false,
    // A new connection starts the wait for the service's first answer.
    heardAt: v.phase === "connected" && v.heardAt !== null ? v.heardAt : now,
    inRoom,
    roomId,
    userCount: inRoom ? count(p.user_count) : 0,
    maxUsers: inRoom ? count(p.max_users) : 0,
    // Members heard in another room (or before a leave) are no longer there.
    members: sameRoom ? v.members : [],
  };
}

export function withSpeaking(v: VoiceView, payload: unknown, now: number = Date.now()): VoiceView {
  const next = speakingOf(v, payload);
  // A member's audio is the service's relay at work (one told silent was heard just before).
  return next === v ? v : heard(next, now);
}

function speakingOf(v: VoiceView, payload: unknown): VoiceView {
  const p = record(payload);
  if (typeof p.user_id !== "string" || typeof p.speaking !== "boolean") return v;
  const id = p.user_id;
  const speaking = p.speaking;
  const at = v.members.findIndex((m) => m.id === id);
  if (at >= 0) {
    if (v.members[at].speaking === speaking) return v;
    const members = v.members.slice();
    members[at] = { ...members[at], speaking };
    return { ...v, members };
  }
  if (!speaking) return v;
  const fresh: Member = { id, speaking, volume: v.volumes.get(id) ?? 1, muted: false };
  let members = [...v.members, fresh];
  // Past the cap the one silent longest (the first silent in the list) makes room.
  if (members.length > MAX_MEMBERS) {
    const quiet = members.findIndex((m) => !m.speaking);
    members = quiet >= 0 ? members.filter((_, i) => i !== quiet) : members.slice(0, MAX_MEMBERS);
  }
  return { ...v, members };
}

// A member's volume as the page set it: their row, and whenever they are heard again.
export function withVolume(v: VoiceView, id: string, volume: number): VoiceView {
  const volumes = new Map(v.volumes);
  volumes.set(id, volume);
  return withMember({ ...v, volumes }, id, { volume });
}

export function withMember(v: VoiceView, id: string, change: Partial<Pick<Member, "volume" | "muted">>): VoiceView {
  const at = v.members.findIndex((m) => m.id === id);
  if (at < 0) return v;
  const members = v.members.slice();
  members[at] = { ...members[at], ...change };
  return { ...v, members };
}

export function withLevel(v: VoiceView, payload: unknown): VoiceView {
  const mic = record(payload).mic;
  if (typeof mic !== "number" || Number.isNaN(mic)) return v;
  const level = Math.min(1, Math.max(0, mic));
  return level === v.mic ? v : { ...v, mic: level };
}

export function withRtt(v: VoiceView, payload: unknown, now: number = Date.now()): VoiceView {
  const ms = record(payload).ms;
  if (typeof ms !== "number" || !Number.isFinite(ms) || ms < 0) return v;
  return { ...heard(v, now), rttMs: ms };
}

export function withError(v: VoiceView, payload: unknown, now: number = Date.now()): VoiceView {
  const message = record(payload).message;
  return typeof message === "string" ? { ...heard(v, now), error: message } : v;
}

// A level meter's fill: the RMS level on a decibel scale from -60 dBFS (empty) to 0 dBFS (full), as a
// whole percentage, so quiet speech still moves the bar.
export const METER_FLOOR_DB = -60;

export function meterPercent(rms: number): number {
  if (!(rms > 0)) return 0;
  const db = 20 * Math.log10(Math.min(rms, 1));
  if (db <= METER_FLOOR_DB) return 0;
  return Math.round(((db - METER_FLOOR_DB) / -METER_FLOOR_DB) * 100);
}

// The answer of voice_devices, checked.
export interface VoiceDevices {
  readonly inputs: readonly string[];
  readonly outputs: readonly string[];
  readonly defaultInput: string | null;
  readonly defaultOutput: string | null;
}

function names(v: unknown): string[] {
  return Array.isArray(v) ? v.filter((x): x is string => typeof x === "string") : [];
}

export function devicesOf(answer: unknown): VoiceDevices {
  const a = record(answer);
  return {
    inputs: names(a.inputs),
    outputs: names(a.outputs),
    defaultInput: typeof a.default_input === "string" ? a.default_input : null,
    defaultOutput: typeof a.default_output === "string" ? a.default_output : null,
  };
}

// What the connect form holds, checked before the command runs; null when it can be sent.
export interface ConnectForm {
  readonly host: string;
  readonly port: string;
  readonly apiKey: string;
  readonly apiSecret: string;
  readonly userId: string;
  readonly displayName: string;
}

export type FormProblem = "host" | "port" | "apiKey" | "apiSecret" | "userId" | "displayName";

export function formProblem(f: ConnectForm): FormProblem | null {
  if (!f.host.trim()) return "host";
  if (!/^\d{1,5}$/.test(f.port.trim()) || Number(f.port) < 1 || Number(f.port) > 65535) return "port";
  if (!f.apiKey) return "apiKey";
  if (!f.apiSecret) return "apiSecret";
  if (!f.userId.trim()) return "userId";
  if (!f.displayName.trim()) return "displayName";
  return null;
}

// The room size the person typed: empty leaves it to the service's default.
export function maxUsersOf(text: string): number | null | "bad" {
  const s = text.trim();
  if (!s) return null;
  if (!/^\d{1,5}$/.test(s)) return "bad";
  const n = Number(s);
  return n >= 1 && n <= 65535 ? n : "bad";
}
