// Remote commands of programs: on which of the account's devices each program takes commands from the
// others (the service's device list, this device's entry reduced by the back end to what was agreed
// here), and the commands that came to this device.

export interface RemoteDevice {
  readonly deviceId: number;
  readonly name: string | null;
  readonly online: boolean;
  // Programs that take remote commands on this device.
  readonly programs: readonly string[];
}

export interface RemoteDevices {
  readonly thisDeviceId: number | null;
  readonly devices: readonly RemoteDevice[];
}

export interface RemoteCommand {
  readonly id: string;
  readonly programId: string;
  readonly programName: string;
  readonly method: string;
  readonly fromDeviceName: string | null;
  readonly fromDeviceId: number | null;
  readonly ok: boolean;
  readonly code: string | null;
}

export interface RemoteView {
  readonly devices: RemoteDevices | null; // null until read
  // Newest first.
  readonly commands: readonly RemoteCommand[];
}

export const initialRemote: RemoteView = { devices: null, commands: [] };
export const COMMANDS_KEPT = 50;

const obj = (v: unknown): Record<string, unknown> | null =>
  v && typeof v === "object" && !Array.isArray(v) ? (v as Record<string, unknown>) : null;
const str = (v: unknown): string | null => (typeof v === "string" ? v : null);
const int = (v: unknown): number | null => (typeof v === "number" && Number.isSafeInteger(v) ? v : null);

// A device's remotePrograms: ids, or records {programId | id, enabled?} of which `enabled: false` is off.
function programsOf(v: unknown): string[] {
  if (!Array.isArray(v)) return [];
  const out: string[] = [];
  for (const e of v) {
    const o = obj(e);
    const id = typeof e === "string" ? e : o && o.enabled !== false ? str(o.programId) ?? str(o.id) : null;
    if (id && !out.includes(id)) out.push(id);
  }
  return out;
}

export function devicesOf(answer: unknown): RemoteDevices {
  const o = obj(answer);
  const devices: RemoteDevice[] = [];
  for (const d of Array.isArray(o?.devices) ? o.devices : []) {
    const dd = obj(d);
    const deviceId = dd && int(dd.deviceId);
    if (!dd || deviceId === null) continue;
    devices.push({ deviceId, name: str(dd.name), online: dd.online === true, programs: programsOf(dd.remotePrograms) });
  }
  return { thisDeviceId: o ? int(o.thisDeviceId) : null, devices };
}

// Whether the program takes remote commands on this device.
export function onHere(d: RemoteDevices, programId: string): boolean {
  const self = d.devices.find((x) => x.deviceId === d.thisDeviceId);
  return !!self && self.programs.includes(programId);
}

// The account's other devices where the program takes remote commands.
export function onElsewhere(d: RemoteDevices, programId: string): RemoteDevice[] {
  return d.devices.filter((x) => x.deviceId !== d.thisDeviceId && x.programs.includes(programId));
}

// "program-remote:command": one command that came to this device and what became of it.
export function withCommand(v: RemoteView, payload: unknown): RemoteView {
  const o = obj(payload);
  const id = o && str(o.id);
  const programId = o && str(o.programId);
  const method = o && str(o.method);
  if (!o || !id || !programId || !method) return v;
  const c: RemoteCommand = {
    id,
    programId,
    programName: str(o.programName) || programId,
    method,
    fromDeviceName: str(o.fromDeviceName),
    fromDeviceId: int(o.fromDeviceId),
    ok: o.ok === true,
    code: str(o.code),
  };
  return { ...v, commands: [c, ...v.commands.filter((x) => x.id !== id)].slice(0, COMMANDS_KEPT) };
}

// One entry of the service's history of remote commands (program_remote_history): the service's own
// record, read leniently; entries without a program or a method are left out.
export interface HistoryEntry {
  readonly id: string;
  readonly programId: string;
  readonly method: string;
  readonly fromDeviceId: number | null;
  readonly toDeviceId: number | null;
  readonly status: string | null;
  readonly at: number | null; // milliseconds since the epoch
}

function momentOf(v: unknown): number | null {
  if (typeof v === "number" && Number.isFinite(v) && v > 0) return v < 1e11 ? v * 1000 : v;
  if (typeof v === "string" && v) {
    const ms = Date.parse(v);
    return Number.isNaN(ms) ? null : ms;
  }
  return null;
}

export function historyOf(answer: unknown): HistoryEntry[] {
  const o = obj(answer);
  const items = Array.isArray(answer) ? answer : Array.isArray(o?.items) ? o.items : Array.isArray(o?.commands) ? o.commands : [];
  const out: HistoryEntry[] = [];
  items.forEach((e: unknown, i: number) => {
    const r = obj(e);
    const programId = r && str(r.programId);
    const method = r && str(r.method);
    if (!r || !programId || !method) return;
    out.push({
      id: str(r.id) ?? String(i),
      programId,
      method,
      fromDeviceId: int(r.fromDeviceId),
      toDeviceId: int(r.toDeviceId),
      status: str(r.status),
      at: momentOf(r.time ?? r.createdAt ?? r.at),
    });
  });
  return out;
}

// A device of the history by its name in the account's list, else by its number.
export function deviceName(d: RemoteDevices | null, id: number | null): string | null {
  if (id === null) return null;
  const found = d?.devices.find((x) => x.deviceId === id);
  return found?.name ?? String(id);
}
