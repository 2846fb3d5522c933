// The Devices area: the account's devices grouped by how they can be reached, this computer's own
// record, offers waiting, the clipboard and this computer's drives; a device's page at #/devices/<id>.
import { useEffect, useRef, useState } from "preact/hooks";
import { formatWhen } from "../../core/format";
import { t } from "../../core/i18n";
import { useStore } from "../../core/store";
import { HubStatusLine } from "../../hub/HubStatusLine";
import { ActionButton } from "../../ui/ActionButton";
import { ErrorNote } from "../../ui/ErrorNote";
import { useAction } from "../../ui/useAction";
import { useNow } from "../../ui/useNow";
import { VirtualList } from "../../ui/VirtualList";
import { AuditPanel } from "./AuditPanel";
import { KvmAuditPanel } from "./kvm/KvmAuditPanel";
import { loadKvmStatus, loadSettings, startKvm } from "./kvm/kvm";
import { SessionBar } from "./kvm/SessionBar";
import { ClipboardPanel } from "./ClipboardPanel";
import { DevicePage } from "./page/DevicePage";
import "./devices.css";
import { DeviceRow } from "./DeviceRow";
import { devicesStore, loadDevices, loadGrants, loadStatus, loadTransfers } from "./devices";
import { LocalDrivesPanel } from "./LocalDrivesPanel";
import { groups, type DeviceRowView } from "./model";
import { OffersPanel } from "./OffersPanel";
import { SelfCard } from "./SelfCard";
import { TEXTS } from "./texts";
import { useFreshList } from "./useFreshList";

// The device named after the area in the address ("#/devices/4102"), if any.
export function deviceOfHash(hash: string): number | null {
  const m = /^#\/devices\/(-?\d{1,19})(?:[/?]|$)/.exec(hash);
  return m ? Number(m[1]) : null;
}

function useDeviceRoute(): number | null {
  const [id, setId] = useState(() => deviceOfHash(location.hash));
  useEffect(() => {
    const update = () => setId(deviceOfHash(location.hash));
    window.addEventListener("hashchange", update);
    return () => window.removeEventListener("hashchange", update);
  }, []);
  return id;
}

const VIRTUAL_FROM = 60;

function Group({ id, label, rows, now }: { id: string; label: string; rows: readonly DeviceRowView[]; now: number }) {
  const heading = `devices-${id}`;
  return (
    <section class="device-group" aria-labelledby={heading}>
      <h2 id={heading}>{t(TEXTS.groupCount, label, rows.length)}</h2>
      {rows.length === 0 ? (
        <p class="muted">{t(TEXTS.emptyGroup)}</p>
      ) : rows.length < VIRTUAL_FROM ? (
        <ul class="device-rows" aria-label={label}>
          {rows.map((r) => (
            <li key={r.device.deviceId}>
              <DeviceRow row={r} now={now} />
            </li>
          ))}
        </ul>
      ) : (
        <VirtualList items={rows} rowHeight={68} height={480} label={label} keyOf={(r) => String(r.device.deviceId)} row={(r) => <DeviceRow row={r} now={now} />} />
      )}
    </section>
  );
}

function DeviceList() {
  const view = useStore(devicesStore, (s) => s);
  const now = useNow(30_000);
  const refresh = useAction((signal) => loadDevices(true, signal));
  const g = groups(view.list.devices, view.tracks, now);
  const others = g.connected.length + g.available.length + g.offline.length;
  const list = view.list;
  return (
    <section class="screen devices" aria-labelledby="devices-title">
      <h1 id="devices-title" tabIndex={-1}>
        {t(TEXTS.title)}
      </h1>
      <div class="toolbar">
        <ActionButton action={refresh} label={t(TEXTS.refresh)} pendingLabel={t(TEXTS.refreshing)} />
        {list.at !== null && <span class="muted">{t(TEXTS.listFrom, formatWhen(new Date(list.at).toISOString(), now))}</span>}
        <HubStatusLine />
      </div>
      {list.state === "failed" && list.error && (
        <div class="card failure" role="alert">
          <p>{t(TEXTS.listFailed)}</p>
          <ErrorNote id="devices-list-error" error={list.error} />
          {list.devices.length > 0 && <p class="muted">{t(TEXTS.keptList)}</p>}
        </div>
      )}
      {(list.state === "loading" || list.state === "idle") && list.at === null && (
        <p role="status" class="muted">
          {t(TEXTS.loading)}
        </p>
      )}
      <OffersPanel />
      <SessionBar />
      <SelfCard self={g.self} publish={list.publish} listed={list.at !== null} />
      {list.at !== null && others === 0 ? (
        <section class="empty" aria-labelledby="devices-empty">
          <h2 id="devices-empty">{t(TEXTS.emptyTitle)}</h2>
          <p>{t(TEXTS.emptyBody)}</p>
          <p>{t(TEXTS.emptyTried, formatWhen(new Date(list.at).toISOString(), now))}</p>
          <p>{t(TEXTS.emptyNext)}</p>
        </section>
      ) : (
        others > 0 && (
          <div class="device-groups" aria-label={t(TEXTS.devices)} role="group">
            <Group id="connected" label={t(TEXTS.groupConnected)} rows={g.connected} now={now} />
            <Group id="available" label={t(TEXTS.groupAvailable)} rows={g.available} now={now} />
            <Group id="offline" label={t(TEXTS.groupOffline)} rows={g.offline} now={now} />
          </div>
        )
      )}
      <ClipboardPanel />
      <LocalDrivesPanel />
      <AuditPanel deviceId={null} />
      <KvmAuditPanel />
    </section>
  );
}

export function DevicesScreen() {
  const deviceId = useDeviceRoute();
  // Whatever is shown, the list and the links are read again on the way in.
  useEffect(() => {
    startKvm();
    void loadKvmStatus().catch(() => {});
    void loadSettings().catch(() => {});
    void loadDevices().catch(() => {});
    void loadStatus().catch(() => {});
    void loadTransfers().catch(() => {});
    void loadGrants().catch(() => {});
  }, []);
  useFreshList();
  // Between the list and a device's page the new one starts at its top, with the focus on its heading
  // (as on a move to another area), not where the one before was scrolled to.
  const first = useRef(true);
  useEffect(() => {
    if (first.current) {
      first.current = false;
      return;
    }
    const heading = document.querySelector<HTMLElement>("main h1");
    heading?.closest("main")?.scrollTo(0, 0);
    heading?.focus({ preventScroll: true });
  }, [deviceId]);
  return deviceId === null ? <DeviceList /> : <DevicePage deviceId={deviceId} />;
}
