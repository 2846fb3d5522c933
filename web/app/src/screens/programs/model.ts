// The Programs screen's pure logic: the installed list as the back end answers it, the events that change
// a program's state, the catalogue record a person installs from, and what each state is called.

export interface ProgramItem {
  readonly id: string;
  readonly name: string | null;
  readonly version: string;
  readonly platform: string;
  readonly installedAt: number;
  readonly ui: boolean;
  readonly background: boolean;
  readonly runMode: string | null;
  // Methods the account's other devices could call through the program's signed bridge.
  readonly remoteMethods: readonly string[];
}

export interface BgStatus {
  readonly available: boolean;
  readonly allowed: boolean;
  readonly enabled: boolean;
  readonly running: boolean;
  readonly failed: boolean;
  readonly login: boolean;
  // The part may keep running after the application closes, which starting at login needs.
  readonly persist: boolean;
}

export type UiPhase = "closed" | "starting" | "open" | "error";
export type BgPhase = "running" | "stopped" | "failed" | "restarting";

export interface UiState {
  readonly phase: UiPhase;
  readonly code: string | null;
}

export interface Progress {
  readonly received: number;
  readonly total: number;
}

export interface ProgramsView {
  readonly items: readonly ProgramItem[] | null; // null until the first answer
  readonly ui: Readonly<Record<string, UiState>>;
  readonly bg: Readonly<Record<string, BgPhase>>;
  readonly progress: Readonly<Record<string, Progress>>;
  // Whether each program runs, read for the whole list at once (program_status_all) with the list.
  readonly running: Readonly<Record<string, boolean>> | null;
}

export const initialPrograms: ProgramsView = { items: null, ui: {}, bg: {}, progress: {}, running: null };

const obj = (v: unknown): Record<string, unknown> | null =>
  v && typeof v === "object" && !Array.isArray(v) ? (v as Record<string, unknown>) : null;
const str = (v: unknown): string | null => (typeof v === "string" ? v : null);

// The answer of `program_installed_list`; an entry that is not a program's record is left out.
export function itemsOf(answer: unknown): ProgramItem[] {
  if (!Array.isArray(answer)) return [];
  const out: ProgramItem[] = [];
  for (const e of answer) {
    const o = obj(e);
    if (!o || !str(o.id) || typeof o.version !== "string" || typeof o.platform !== "string") continue;
    out.push({
      id: o.id as string,
      name: str(o.name),
      version: o.version,
      platform: o.platform,
      installedAt: typeof o.installedAt === "number" ? o.installedAt : 0,
      ui: o.ui === true,
      background: o.background === true,
      runMode: str(o.runMode),
      remoteMethods: Array.isArray(o.remoteMethods) ? o.remoteMethods.filter((m): m is string => typeof m === "string") : [],
    });
  }
  return out;
}

export function bgStatusOf(answer: unknown): BgStatus | null {
  const o = obj(answer);
  if (!o) return null;
  const b = (k: string) => o[k] === true;
  return { available: b("available"), allowed: b("allowed"), enabled: b("enabled"), running: b("running"), failed: b("failed"), login: b("login"), persist: b("persist") };
}

export function bgPhaseOf(s: BgStatus): BgPhase {
  return s.running ? "running" : s.failed ? "failed" : "stopped";
}

const UI_PHASES: readonly string[] = ["starting", "open", "error"];
const BG_PHASES: readonly string[] = ["running", "stopped", "failed", "restarting"];

export function withUiEvent(v: ProgramsView, payload: unknown): ProgramsView {
  const o = obj(payload);
  const id = o && str(o.id);
  const state = o && str(o.state);
  if (!id || !state || !UI_PHASES.includes(state)) return v;
  return { ...v, ui: { ...v.ui, [id]: { phase: state as UiPhase, code: str(o.code) } } };
}

export function withUiClosed(v: ProgramsView, id: string): ProgramsView {
  return { ...v, ui: { ...v.ui, [id]: { phase: "closed", code: null } } };
}

export function withBgEvent(v: ProgramsView, payload: unknown): ProgramsView {
  const o = obj(payload);
  const id = o && str(o.id);
  const state = o && str(o.state);
  if (!id || !state || !BG_PHASES.includes(state)) return v;
  return { ...v, bg: { ...v.bg, [id]: state as BgPhase } };
}

export function withBgPhase(v: ProgramsView, id: string, phase: BgPhase): ProgramsView {
  return { ...v, bg: { ...v.bg, [id]: phase } };
}

export function withProgress(v: ProgramsView, payload: unknown): ProgramsView {
  const o = obj(payload);
  const id = o && str(o.id);
  if (!id || typeof o.received !== "number" || typeof o.total !== "number" || o.received < 0 || o.total < 0) return v;
  return { ...v, progress: { ...v.progress, [id]: { received: o.received, total: o.total } } };
}

export function withoutProgress(v: ProgramsView, id: string): ProgramsView {
  if (!(id in v.progress)) return v;
  const progress = { ...v.progress };
  delete progress[id];
  return { ...v, progress };
}

// The share done in whole percent (0–100), or null while the size is not known.
export function progressShare(p: Progress): number | null {
  if (p.total <= 0) return null;
  return Math.min(100, Math.floor((p.received * 100) / p.total));
}

// What a catalogue record names: the program, its version and platform. Its text is sent as it stands
// (the signature is over those exact bytes); only the reading here is lenient about surrounding space.
export interface RecordFacts {
  readonly id: string;
  readonly version: string;
  readonly platform: string;
  readonly name: string | null;
}

export type RecordProblem = "recordEmpty" | "recordNotJson" | "recordFields" | "signatureEmpty";

export function recordFacts(text: string, signature: string): RecordFacts | RecordProblem {
  if (text.trim() === "") return "recordEmpty";
  let parsed: unknown;
  try {
    parsed = JSON.parse(text);
  } catch {
    return "recordNotJson";
  }
  const o = obj(parsed);
  const id = o && str(o.id);
  const version = o && str(o.version);
  const platform = o && str(o.platform);
  if (!id || !version || !platform) return "recordFields";
  if (signature.trim() === "") return "signatureEmpty";
  const item = obj(o.item);
  return { id, version, platform, name: str(o.name) ?? (item && str(item.name)) };
}

// Numeric versions ("1.2", "v2.0.1") compare part by part; any other text has no order (null).
export function versionOrder(a: string, b: string): number | null {
  const parts = (v: string) => (/^v?\d+(\.\d+)*$/.test(v) ? v.replace(/^v/, "").split(".").map(Number) : null);
  const pa = parts(a);
  const pb = parts(b);
  if (!pa || !pb) return null;
  for (let i = 0; i < Math.max(pa.length, pb.length); i++) {
    const d = (pa[i] ?? 0) - (pb[i] ?? 0);
    if (d !== 0) return Math.sign(d);
  }
  return 0;
}

// What installing a record means for the installed list: a new program, an update, the same version
// again, or an older one (which the installer refuses).
export type InstallKind = "new" | "update" | "same" | "older" | "other";

export function installKind(items: readonly ProgramItem[], facts: RecordFacts): InstallKind {
  const have = items.find((i) => i.id === facts.id);
  if (!have) return "new";
  if (have.version === facts.version) return "same";
  const order = versionOrder(facts.version, have.version);
  return order === null ? "other" : order > 0 ? "update" : order < 0 ? "older" : "same";
}

// A process of the program that an update or a stop has to end: closable when it runs as this user from
// the program's own install, else with the reason it is left alone.
export interface ProgramProcess {
  readonly pid: number;
  readonly name: string;
  readonly closable: boolean;
  readonly reason: string | null;
}

function processesOf(v: unknown): ProgramProcess[] {
  if (!Array.isArray(v)) return [];
  const out: ProgramProcess[] = [];
  for (const e of v) {
    const o = obj(e);
    if (!o || typeof o.pid !== "number" || !Number.isInteger(o.pid) || o.pid <= 0) continue;
    out.push({ pid: o.pid, name: str(o.name) ?? "", closable: o.closable === true, reason: str(o.reason) });
  }
  return out;
}

// What runs of the program now (`program_status`): its interface, its background part, its processes.
export interface RunStatus {
  readonly running: boolean;
  readonly ui: boolean;
  readonly background: boolean;
  readonly processes: readonly ProgramProcess[];
}

export function runStatusOf(answer: unknown): RunStatus | null {
  const o = obj(answer);
  if (!o || typeof o.running !== "boolean") return null;
  return { running: o.running, ui: o.ui === true, background: o.background === true, processes: processesOf(o.processes) };
}

// What stopping the program did (`program_stop`): the parts it ended, the processes that ended, those
// still running after being forced, and those it may not touch.
export interface StopResult {
  readonly stoppedUi: boolean;
  readonly stoppedBackground: boolean;
  readonly closed: readonly ProgramProcess[];
  readonly remaining: readonly ProgramProcess[];
  readonly others: readonly ProgramProcess[];
}

export function stopResultOf(answer: unknown): StopResult | null {
  const o = obj(answer);
  if (!o) return null;
  return {
    stoppedUi: o.stoppedUi === true,
    stoppedBackground: o.stoppedBackground === true,
    closed: processesOf(o.closed),
    remaining: processesOf(o.remaining),
    others: processesOf(o.others),
  };
}

// How a stop ended, for its line beside the button: "nothing" ran, everything "stopped", or some
// process is "left" running (still alive after being forced, or not this user's to end).
export type StopOutcome = "nothing" | "stopped" | "left";

export function stopOutcome(r: StopResult): StopOutcome {
  if (r.remaining.length > 0 || r.others.length > 0) return "left";
  return r.stoppedUi || r.stoppedBackground || r.closed.length > 0 ? "stopped" : "nothing";
}

// The list's save answers null when it was written, the save's failure as text otherwise.
export function saveFailure(answer: unknown): string | null {
  return answer === null || answer === undefined ? null : typeof answer === "string" ? answer : "bad_answer";
}

export function withoutProgram(v: ProgramsView, id: string): ProgramsView {
  if (!v.items) return v;
  return { ...v, items: v.items.filter((i) => i.id !== id) };
}

// program_status_all's answer: program id -> whether it runs; members of another form are left out.
export function runningMapOf(answer: unknown): Record<string, boolean> | null {
  const o = obj(answer);
  if (!o) return null;
  const out: Record<string, boolean> = {};
  for (const [id, v] of Object.entries(o)) if (typeof v === "boolean") out[id] = v;
  return out;
}

// The run state a row shows before it asks for its own: a program the list's reading found idle needs
// no call of its own (null: ask program_status).
export const IDLE_STATUS: RunStatus = { running: false, ui: false, background: false, processes: [] };

export function runStatusFromList(map: Readonly<Record<string, boolean>> | null, id: string): RunStatus | null {
  return map && map[id] === false ? IDLE_STATUS : null;
}

// The parts' phases a row last saw (undefined: not read yet).
export interface PartPhases {
  readonly ui: UiPhase | undefined;
  readonly bg: BgPhase | undefined;
}

// The row's parts say nothing runs any more, yet the reading still finds something of the program
// running: its processes are still ending after a close or stop (no event tells when they are gone), so
// the row reads again shortly.
export function stillEnding(s: RunStatus, now: PartPhases): boolean {
  const partRuns = now.ui === "open" || now.ui === "starting" || now.bg === "running" || now.bg === "restarting";
  return s.running && !partRuns;
}

// How long a row waits before it reads again what is still ending, after `reads` such readings: a
// second at first, then five for as long as it runs (a loaded machine can take longer to end a program
// than the first ten seconds, and a row that stopped asking would say it runs until the next change).
export function endingReadDelay(reads: number): number {
  return reads < 10 ? 1000 : 5000;
}

// Whether a row asks program_status itself: unless the list's reading found the program idle and
// nothing since says otherwise (a part that runs, or a phase that changed after it was first read).
export function needsOwnReading(listIdle: boolean, before: PartPhases | null, now: PartPhases): boolean {
  if (!listIdle) return true;
  if (now.ui !== undefined && now.ui !== "closed") return true;
  if (now.bg === "running" || now.bg === "restarting") return true;
  if (!before) return false;
  return (before.ui !== undefined && before.ui !== now.ui) || (before.bg !== undefined && before.bg !== now.bg);
}

// What stands in the way of updating an installed program (program_update_info).
export interface UpdateProbe {
  readonly processKnown: boolean;
  readonly running: boolean;
  readonly silentCapable: boolean;
  readonly silent: boolean;
  readonly processes: readonly ProgramProcess[];
}

export function updateProbeOf(answer: unknown): UpdateProbe | null {
  const o = obj(answer);
  if (!o || typeof o.running !== "boolean") return null;
  return {
    processKnown: o.processKnown === true,
    running: o.running,
    silentCapable: o.silentCapable === true,
    silent: o.silent === true,
    processes: processesOf(o.processes),
  };
}

// The probe's verdict for its line: the program must be closed first ("running", with what of it this
// application may close), the new version installs without the installer's windows ("silent"), or the
// installer may show its own windows ("interactive"). A program without a known process name cannot be
// checked for running copies ("unknown").
export type UpdateVerdict = "running" | "silent" | "interactive" | "unknown";

export function updateVerdict(p: UpdateProbe): UpdateVerdict {
  if (p.running) return "running";
  if (!p.processKnown) return "unknown";
  return p.silent ? "silent" : "interactive";
}

// After a close: whether a forced close is worth offering (closable processes outlived the ask).
export function canForce(r: StopResult): boolean {
  return r.remaining.length > 0;
}
