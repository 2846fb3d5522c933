// The keyboard and mouse log's rows (kvm_audit reads the last lines of its file) as the page lists them:
// newest first, each with what happened, with which device and why; a line of any other shape is left
// out.
import { t } from "../../../core/i18n";
import { REASON } from "../texts";
import { KVM_AUDIT_REASON } from "./texts";

export interface KvmAuditRow {
  readonly at: number;
  readonly event: string;
  readonly role: string;
  readonly deviceId: number;
  readonly name: string;
  readonly reason: string;
  readonly secs: number;
}

export function kvmAuditRowsOf(value: unknown): KvmAuditRow[] {
  if (!Array.isArray(value)) return [];
  const rows: KvmAuditRow[] = [];
  for (const v of value) {
    if (!v || typeof v !== "object") continue;
    const r = v as Record<string, unknown>;
    if (typeof r.at !== "number" || !Number.isFinite(r.at) || typeof r.event !== "string" || r.event === "") continue;
    rows.push({
      at: r.at,
      event: r.event,
      role: typeof r.role === "string" ? r.role : "",
      deviceId: typeof r.deviceId === "number" && Number.isSafeInteger(r.deviceId) ? r.deviceId : 0,
      name: typeof r.name === "string" ? r.name : "",
      reason: typeof r.reason === "string" ? r.reason : "",
      secs: typeof r.secs === "number" && Number.isFinite(r.secs) && r.secs > 0 ? r.secs : 0,
    });
  }
  // Newest first; rows of one moment keep the file's order reversed, as they were written.
  return rows.map((r, i) => ({ r, i })).sort((a, b) => b.r.at - a.r.at || b.i - a.i).map(({ r }) => r);
}

// A row's reason as the log shows it: words where they are known, else the code as it was written.
export function kvmAuditReasonText(code: string): string {
  if (Object.hasOwn(KVM_AUDIT_REASON, code)) return t(KVM_AUDIT_REASON[code]);
  if (Object.hasOwn(REASON, code)) return t(REASON[code]);
  return code;
}
