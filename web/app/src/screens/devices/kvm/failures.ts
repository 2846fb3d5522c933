// Why keyboard and mouse control of a device did not start or stopped: the controller tells it with
// "kvm:connect-failed" (the code to show, and whether the two devices' pairing needs repair),
// "kvm:rejected" (the code as the refusal came; right after a "kvm:connect-failed" of the same device it
// is the same refusal) and "kvm:error" (an error of its own, with no device; beside a failure of the
// same code it is that failure). The device's page shows the
// newest one that concerns it, in words, with what to do and the code after them.
import { t } from "../../../core/i18n";
import type { Shown } from "../../../core/errors";
import { KVM_FAIL, KVM_FAIL_HINT, KVM_FAIL_NOTE } from "./texts";

export interface KvmFailure {
  readonly seq: number;
  // null: an error of this computer's controller, not tied to a device.
  readonly deviceId: number | null;
  readonly name: string;
  readonly code: string;
  readonly repair: boolean;
  // A "kvm:connect-failed" waits for the "kvm:rejected" that follows it for the same refusal.
  readonly open: boolean;
}

export type KvmFailureEvent = "kvm:connect-failed" | "kvm:rejected" | "kvm:error";

// How many failures the page keeps, newest first: enough for every device page open at once.
export const FAILURES_KEPT = 20;

function member(payload: unknown, key: string): unknown {
  return payload && typeof payload === "object" ? (payload as Record<string, unknown>)[key] : undefined;
}

function text(v: unknown): string {
  return typeof v === "string" ? v : "";
}

// The list after one of the controller's events; an event without a code leaves it as it was.
export function withFailure(list: readonly KvmFailure[], event: KvmFailureEvent, payload: unknown, seq: number): readonly KvmFailure[] {
  const code = text(member(payload, event === "kvm:error" ? "code" : "reason"));
  if (code === "") return list;
  const id = member(payload, "deviceId");
  const deviceId = event !== "kvm:error" && typeof id === "number" && Number.isSafeInteger(id) ? id : null;
  const newest = list[0];
  if (event === "kvm:rejected" && newest && newest.open && newest.deviceId === deviceId) return [{ ...newest, open: false }, ...list.slice(1)];
  // An end the service tells is reported by the controller as its error too, next to the session's
  // failure (before or after it): one failure, the device's.
  if (event === "kvm:error" && newest && newest.code === code) return list;
  const merged = event === "kvm:connect-failed" && newest && newest.deviceId === null && newest.code === code;
  const rest = merged ? list.slice(1) : list;
  const failure: KvmFailure = {
    seq,
    deviceId,
    name: text(member(payload, "name")),
    code,
    repair: event === "kvm:connect-failed" && member(payload, "repair") === true,
    open: event === "kvm:connect-failed",
  };
  return [failure, ...rest].slice(0, FAILURES_KEPT);
}

// The failure a device's page shows: the newest of that device or of the controller, unless a session
// with the device is there (coming up again: the new attempt shows its own outcome).
export function failureFor(list: readonly KvmFailure[], deviceId: number, sessionOpen: boolean): KvmFailure | null {
  if (sessionOpen) return null;
  return list.find((f) => f.deviceId === deviceId || f.deviceId === null) ?? null;
}

// The list once the controller's status came after them: a refusal's two events come together, before
// it, so a "kvm:connect-failed" still waiting (that of a session's end, which has no second) waits no more.
export function withOpenClosed(list: readonly KvmFailure[]): readonly KvmFailure[] {
  return list.some((f) => f.open) ? list.map((f) => (f.open ? { ...f, open: false } : f)) : list;
}

// The list once sessions came up: a device's failures, and the controller's own errors, are over once
// a session with the device (with any device, for the controller's) is up.
export function withSessionsUp(list: readonly KvmFailure[], up: readonly number[]): readonly KvmFailure[] {
  if (up.length === 0) return list;
  const kept = list.filter((f) => f.deviceId !== null && !up.includes(f.deviceId));
  return kept.length === list.length ? list : kept;
}

// The list once the person closed a device page's note: every failure that page would show is gone.
export function withoutFailuresFor(list: readonly KvmFailure[], deviceId: number): readonly KvmFailure[] {
  return list.filter((f) => f.deviceId !== null && f.deviceId !== deviceId);
}

// The failure in words. `name`: the device's name as the page shows it (already cut and made safe);
// an error of the controller has none and names the device in general.
export function failureShown(f: KvmFailure, name: string): Shown {
  const who = name !== "" ? name : t(KVM_FAIL_NOTE.someDevice);
  const said = t(Object.hasOwn(KVM_FAIL, f.code) ? KVM_FAIL[f.code] : KVM_FAIL_NOTE.unknown, who);
  // The general word may open the sentence; a device's own name is shown as it is.
  const message = name === "" ? said.charAt(0).toUpperCase() + said.slice(1) : said;
  const hint = f.repair ? t(KVM_FAIL_NOTE.repair) : Object.hasOwn(KVM_FAIL_HINT, f.code) ? t(KVM_FAIL_HINT[f.code]) : null;
  return { message, hint, code: f.code, raw: f.code };
}
