// One device in the list: kind, name, state, last seen, path and a quality cue; the row opens the device.
import { t } from "../../core/i18n";
import { shown } from "../../ui/shown";
import { useStore } from "../../core/store";
import { droidText, isOld, pathName, whenText } from "./describe";
import { devicesStore } from "./devices";
import { KindIcon, QualityBars } from "./icons";
import { kindOf, pathKind, quality, type DeviceRowView } from "./model";
import { LINK_STATE, PHASE, TEXTS } from "./texts";

export function deviceHref(deviceId: number): string {
  return `#/devices/${deviceId}`;
}

export function DeviceRow({ row, now }: { row: DeviceRowView; now: number }) {
  const { device, phase, track } = row;
  const item = track?.item ?? null;
  const name = shown(device.name || `#${device.deviceId}`, 80);
  const old = phase !== "connected" && isOld(row.lastSeen, now);
  const level = item ? quality(item.path, item.rttMs) : null;
  const droid = useStore(devicesStore, (s) => s.droid[String(device.deviceId)] ?? null);
  return (
    <a class="device-row" href={deviceHref(device.deviceId)} data-phase={phase} aria-label={t(TEXTS.open, name)}>
      <KindIcon kind={kindOf(device.platform)} phase={phase} />
      <span class="device-main">
        <bdi class="name">{name}</bdi>
        <span class="muted device-line">
          {device.platform && <bdi>{shown(device.platform, 40)}</bdi>}
          <span class={old ? "warning" : undefined}>
            {phase === "connected" ? t(TEXTS.lastSeen, t(TEXTS.lastSeenNow)) : t(TEXTS.lastSeen, whenText(row.lastSeen, now))}
            {old && ` (${t(TEXTS.lastSeenOld)})`}
          </span>
        </span>
      </span>
      <span class="device-state">
        <span class={`state phase-${phase}`}>
          <span class="state-dot" aria-hidden="true" />
          {t(PHASE[phase])}
        </span>
        {item && !(phase === "connected") && <span class="muted">{t(LINK_STATE[item.state] ?? { tr: item.state, en: item.state })}</span>}
        {item?.path && (
          <span class="device-path" data-path={pathKind(item.path) ?? undefined}>
            {pathName(item.path)}
            {item.rttMs !== null && ` · ${t(TEXTS.rtt, item.rttMs)}`}
          </span>
        )}
        {droid && (
          <span class={droid.state === "failed" ? "warning" : "muted"} data-droid={droid.state}>
            {droidText(droid)}
          </span>
        )}
        <QualityBars level={level} />
      </span>
    </a>
  );
}
