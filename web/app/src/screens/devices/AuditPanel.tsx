// The link audit log: which channels peers were allowed or refused and why, which closed, the stops.
// Newest first, a page at a time, narrowed by device and by event; read again when consent changes.
import { useEffect, useState } from "preact/hooks";
import { call } from "../../core/bridge";
import { formatWhen } from "../../core/format";
import { t } from "../../core/i18n";
import { useStore } from "../../core/store";
import { ErrorNote } from "../../ui/ErrorNote";
import { useId } from "../../ui/ids";
import { shown } from "../../ui/shown";
import { useAction } from "../../ui/useAction";
import { devicesStore, nameOf } from "./devices";
import { AUDIT_PAGE, pageCount, type AuditPage, type AuditRecord } from "./model";
import { CHANNEL, EVENT, RESULT, SCOPE, TEXTS } from "./texts";
import { pathName } from "./describe";

function word(table: Readonly<Record<string, { tr: string; en: string }>>, key: string | undefined): string {
  if (!key) return "";
  return table[key] ? t(table[key]) : key;
}

function RecordRow({ r, now }: { r: AuditRecord; now: number }) {
  const who = r.deviceId !== undefined ? shown(r.name || nameOf(r.deviceId), 60) : "";
  const parts = [
    word(EVENT, r.event),
    who,
    r.purpose ? word(CHANNEL, r.purpose) : r.scope ? word(SCOPE, r.scope) : "",
    r.result ? word(RESULT, r.result) : "",
    r.reason ?? "",
    r.path ? pathName(r.path) : "",
    r.count ? t(TEXTS.auditTimes, r.count) : "",
  ].filter(Boolean);
  return (
    <li class="audit-row" data-event={r.event}>
      <time class="muted" dateTime={new Date(r.at).toISOString()}>
        {formatWhen(new Date(r.at).toISOString(), now)}
      </time>
      <bdi>{parts.join(" · ")}</bdi>
    </li>
  );
}

const EVENTS = ["consent", "chan_close", "channel_request", "stop", "emergency"];

export function AuditPanel({ deviceId }: { deviceId: number | null }) {
  const seq = useStore(devicesStore, (s) => s.auditSeq);
  const devices = useStore(devicesStore, (s) => s.list.devices);
  const [device, setDevice] = useState<number | null>(deviceId);
  const [event, setEvent] = useState("");
  const [page, setPage] = useState(0);
  const [answer, setAnswer] = useState<AuditPage | null>(null);
  const deviceSel = useId("audit-device");
  const eventSel = useId("audit-event");
  const load = useAction(async (signal) => {
    const args: { deviceId?: number; event?: string; skip: number; limit: number } = { skip: page * AUDIT_PAGE, limit: AUDIT_PAGE };
    if (device !== null) args.deviceId = device;
    if (event) args.event = event;
    const got = (await call("link_audit", args, { signal })) as AuditPage;
    setAnswer(got);
    return got;
  });
  useEffect(() => {
    void load.run();
  }, [device, event, page, seq]);
  const pages = answer ? pageCount(answer.matched) : 1;
  const now = Date.now();
  const titleId = `audit-title-${deviceId ?? "all"}`;
  return (
    <section class="card audit" aria-labelledby={titleId}>
      <h2 id={titleId}>{t(TEXTS.audit)}</h2>
      <div class="row filters">
        {deviceId === null && (
          <span>
            <label for={deviceSel}>{t(TEXTS.auditDevice)}</label>
            <select
              id={deviceSel}
              value={device === null ? "" : String(device)}
              onChange={(e) => {
                const v = (e.target as HTMLSelectElement).value;
                setDevice(v === "" ? null : Number(v));
                setPage(0);
              }}
            >
              <option value="">{t(TEXTS.auditAll)}</option>
              {devices
                .filter((d) => !d.isThis)
                .slice(0, 500)
                .map((d) => (
                  <option key={d.deviceId} value={String(d.deviceId)}>
                    {shown(d.name || `#${d.deviceId}`, 60)}
                  </option>
                ))}
            </select>
          </span>
        )}
        <span>
          <label for={eventSel}>{t(TEXTS.auditEvent)}</label>
          <select
            id={eventSel}
            value={event}
            onChange={(e) => {
              setEvent((e.target as HTMLSelectElement).value);
              setPage(0);
            }}
          >
            <option value="">{t(TEXTS.auditAllEvents)}</option>
            {EVENTS.map((ev) => (
              <option key={ev} value={ev}>
                {word(EVENT, ev)}
              </option>
            ))}
          </select>
        </span>
      </div>
      <ErrorNote id={`${titleId}-error`} error={load.error} />
      {load.state === "pending" && !answer && <p class="muted">{t(TEXTS.auditLoading)}</p>}
      {answer && answer.records.length === 0 && <p class="empty">{t(TEXTS.auditEmpty)}</p>}
      {answer && answer.records.length > 0 && (
        <ul class="plain-list audit-rows" aria-label={t(TEXTS.auditRecords)}>
          {answer.records.map((r, i) => (
            <RecordRow key={`${r.at}-${i}`} r={r} now={now} />
          ))}
        </ul>
      )}
      {answer && (
        <div class="row pager" role="group" aria-label={t(TEXTS.auditPage, page + 1, pages, answer.matched)}>
          <button type="button" class="btn btn-plain" disabled={page === 0} onClick={() => setPage(page - 1)}>
            {t(TEXTS.auditPrev)}
          </button>
          <span role="status">{t(TEXTS.auditPage, page + 1, pages, answer.matched)}</span>
          <button type="button" class="btn btn-plain" disabled={page + 1 >= pages} onClick={() => setPage(page + 1)}>
            {t(TEXTS.auditNext)}
          </button>
          {answer.unreadable > 0 && <span class="muted">{t(TEXTS.auditUnreadable, answer.unreadable)}</span>}
        </div>
      )}
    </section>
  );
}
