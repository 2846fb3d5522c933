// The keyboard and mouse log: sessions started, ended and refused, emergency stops, keys that changed,
// settings that lower protection. Read again whenever the controller's state changes.
import { useEffect, useState } from "preact/hooks";
import { call, on } from "../../../core/bridge";
import { formatDuration, formatWhen } from "../../../core/format";
import { t } from "../../../core/i18n";
import { useStore } from "../../../core/store";
import { ActionButton } from "../../../ui/ActionButton";
import { shown } from "../../../ui/shown";
import { useAction } from "../../../ui/useAction";
import { VirtualList } from "../../../ui/VirtualList";
import { devicesStore, nameOf } from "../devices";
import { kvmAuditReasonText, kvmAuditRowsOf, type KvmAuditRow } from "./audit";
import { KVM_AUDIT, KVM_AUDIT_EVENT } from "./texts";

const LIMIT = 500;

function lineOf(r: KvmAuditRow, now: number): string {
  const what = KVM_AUDIT_EVENT[r.event] ? t(KVM_AUDIT_EVENT[r.event]) : r.event;
  const who = r.deviceId ? shown(r.name || nameOf(r.deviceId), 60) : "";
  const role = r.role === "target" ? t(KVM_AUDIT.asTarget) : r.role === "controller" ? t(KVM_AUDIT.asController) : "";
  const parts = [what, who, role, r.reason ? kvmAuditReasonText(r.reason) : "", r.secs ? formatDuration(r.secs) : ""].filter(Boolean);
  return `${formatWhen(new Date(r.at).toISOString(), now)} · ${parts.join(" · ")}`;
}

export function KvmAuditPanel() {
  // The device names are read from the list, so a row names the device as it is called now.
  useStore(devicesStore, (s) => s.list.devices);
  const [rows, setRows] = useState<KvmAuditRow[] | null>(null);
  const load = useAction(async (signal) => {
    setRows(kvmAuditRowsOf(await call("kvm_audit", { limit: LIMIT }, { signal })));
  });
  useEffect(() => {
    void load.run();
    const offState = on("kvm:state", () => void load.run());
    const offNotice = on("kvm:notice", () => void load.run());
    return () => {
      offState();
      offNotice();
    };
  }, []);
  const now = Date.now();
  return (
    <section class="card audit" aria-labelledby="kvm-audit-title">
      <div class="row">
        <h2 id="kvm-audit-title">{t(KVM_AUDIT.title)}</h2>
        <ActionButton action={load} label={t(KVM_AUDIT.refresh)} />
      </div>
      {rows !== null && rows.length === 0 && <p class="empty">{t(KVM_AUDIT.empty)}</p>}
      {rows !== null && rows.length > 0 && (
        <VirtualList
          items={rows}
          rowHeight={30}
          height={300}
          fitRows
          label={t(KVM_AUDIT.rows)}
          keyOf={(r) => `${r.at}:${r.event}:${r.deviceId}:${r.reason}`}
          row={(r) => (
            <p class="kvm-audit-row" data-event={r.event}>
              <bdi>{lineOf(r, now)}</bdi>
            </p>
          )}
        />
      )}
    </section>
  );
}
