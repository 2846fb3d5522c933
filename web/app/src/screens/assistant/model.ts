// The assistant's jobs on this device: the questions waiting for the person's consent (each with what
// the job will run, where) and the jobs with their state, as the back end's events tell them.

export interface PendingJob {
  readonly id: string;
  readonly expiresAt: number;
  readonly timeoutSecs: number;
  readonly jobKind: string;
  readonly connectionName: string;
  readonly target: string;
  // What the job will run: the command, the query, the path, as the question shows them.
  readonly fields: readonly (readonly [string, string])[];
  readonly reason: string | null;
}

export type JobStatus = "running" | "done" | "error";

export interface Job {
  readonly jobId: string;
  readonly kind: string;
  readonly label: string;
  readonly connectionName: string;
  readonly status: JobStatus;
  readonly error: string | null;
  readonly at: number;
}

export interface AssistantView {
  readonly pending: readonly PendingJob[];
  readonly jobs: readonly Job[];
}

export const initialAssistant: AssistantView = { pending: [], jobs: [] };

function isObject(v: unknown): v is Record<string, unknown> {
  return typeof v === "object" && v !== null && !Array.isArray(v);
}

function text(v: unknown): string {
  return typeof v === "string" ? v : "";
}

function fieldText(v: unknown): string {
  if (typeof v === "string") return v;
  if (typeof v === "number" || typeof v === "boolean") return String(v);
  return JSON.stringify(v ?? null);
}

// A confirmation request of the broker; only the assistant's ("agent_job") are jobs.
export function pendingOf(raw: unknown): PendingJob | null {
  if (!isObject(raw) || raw.kind !== "agent_job" || typeof raw.id !== "string" || !raw.id) return null;
  const d = isObject(raw.data) ? raw.data : {};
  // The fields come as [name, value] pairs, in the order the question shows them.
  const fields: (readonly [string, string])[] = [];
  if (Array.isArray(d.fields)) {
    for (const f of d.fields) {
      if (Array.isArray(f) && f.length === 2 && typeof f[0] === "string") fields.push([f[0], fieldText(f[1])]);
    }
  }
  return {
    id: raw.id,
    expiresAt: typeof raw.expiresAt === "number" ? raw.expiresAt : 0,
    timeoutSecs: typeof raw.timeoutSecs === "number" ? raw.timeoutSecs : 0,
    jobKind: text(d.jobKind),
    connectionName: text(d.connectionName),
    target: text(d.target),
    fields,
    reason: typeof d.reason === "string" && d.reason ? d.reason : null,
  };
}

// Seconds left to answer, never more than the question's own time (the clocks of the page and the back
// end may differ a little).
export function secondsLeft(p: PendingJob, now: number): number {
  return Math.max(0, Math.min(p.timeoutSecs, Math.ceil((p.expiresAt - now) / 1000)));
}

export function withPending(v: AssistantView, raw: unknown): AssistantView {
  const p = pendingOf(raw);
  if (!p) return v;
  const pending = [...v.pending.filter((x) => x.id !== p.id), p].sort((a, b) => a.expiresAt - b.expiresAt);
  return { ...v, pending };
}

export function withoutPending(v: AssistantView, id: unknown): AssistantView {
  if (typeof id !== "string" || !v.pending.some((p) => p.id === id)) return v;
  return { ...v, pending: v.pending.filter((p) => p.id !== id) };
}

export function withPendingList(v: AssistantView, list: unknown): AssistantView {
  if (!Array.isArray(list)) return v;
  return list.reduce<AssistantView>((acc, r) => withPending(acc, r), { ...v, pending: [] });
}

export const JOBS_KEPT = 200;

// An "agent:job" event: the job's row is made or moved on; a finished job never goes back to running
// (its events may cross).
export function withJobEvent(v: AssistantView, raw: unknown, now: number): AssistantView {
  if (!isObject(raw) || typeof raw.jobId !== "string" || !raw.jobId) return v;
  const status: JobStatus | null = raw.status === "running" || raw.status === "done" || raw.status === "error" ? raw.status : null;
  if (!status) return v;
  const old = v.jobs.find((j) => j.jobId === raw.jobId);
  if (old && old.status !== "running" && status === "running") return v;
  const job: Job = {
    jobId: raw.jobId,
    kind: text(raw.kind) || old?.kind || "",
    label: text(raw.label) || old?.label || "",
    connectionName: text(raw.connectionName) || old?.connectionName || "",
    status,
    error: typeof raw.error === "string" && raw.error ? raw.error : null,
    at: old?.at ?? now,
  };
  const rest = v.jobs.filter((j) => j.jobId !== job.jobId);
  return { ...v, jobs: [job, ...rest].slice(0, JOBS_KEPT) };
}

export function counts(v: AssistantView): { running: number; failed: number; done: number } {
  let running = 0;
  let failed = 0;
  let done = 0;
  for (const j of v.jobs) {
    if (j.status === "running") running += 1;
    else if (j.status === "error") failed += 1;
    else done += 1;
  }
  return { running, failed, done };
}

// --- the assistant on this device -----------------------------------------------------------------
// Off, every saved connection (those added later too), or the connections listed by their numbers.
export type DeviceChoice = "off" | "all" | "list";

// The numbers typed for the list: whole numbers separated by commas or blanks, each once. The first
// piece that is not one is named back.
export function connectionIdsOf(typed: string): { ids: number[] } | { bad: string } {
  const ids: number[] = [];
  for (const piece of typed.split(/[\s,;]+/).filter(Boolean)) {
    if (!/^\d{1,15}$/.test(piece) || Number(piece) === 0) return { bad: piece };
    const n = Number(piece);
    if (!ids.includes(n)) ids.push(n);
  }
  return { ids };
}

// The setting the service keeps for the device, as agent_device_put sends it.
export function deviceBody(choice: DeviceChoice, ids: readonly number[]): { enabled: boolean; allowAllConnections: boolean; connectionIds: number[] } {
  if (choice === "off") return { enabled: false, allowAllConnections: false, connectionIds: [] };
  if (choice === "all") return { enabled: true, allowAllConnections: true, connectionIds: [] };
  return { enabled: true, allowAllConnections: false, connectionIds: [...ids] };
}

// The service's answer to the change, read back as the setting now in force (null when it says none).
export function deviceSettingOf(answer: unknown): { choice: DeviceChoice; ids: number[] } | null {
  if (!answer || typeof answer !== "object" || Array.isArray(answer)) return null;
  const a = answer as Record<string, unknown>;
  if (a.enabled !== true) return { choice: "off", ids: [] };
  const all = typeof a.allowAll === "boolean" ? a.allowAll : a.allowAllConnections === true;
  const ids = Array.isArray(a.connectionIds) ? a.connectionIds.filter((x): x is number => Number.isSafeInteger(x)) : [];
  return all ? { choice: "all", ids: [] } : { choice: "list", ids };
}
