// The monitor map of the device's view: per monitor of the device whether the view shows it, leaves it
// out or takes it in turn with the other switchable ones (one shown at a time, the chosen one), and the
// monitor of this computer it belongs on. A running view follows a saved map at once.
import { useEffect, useState } from "preact/hooks";
import { call, on } from "../../../core/bridge";
import { t } from "../../../core/i18n";
import { ErrorNote } from "../../../ui/ErrorNote";
import { useId } from "../../../ui/ids";
import { shown } from "../../../ui/shown";
import { SubmitButton } from "../../../ui/SubmitButton";
import { useAction } from "../../../ui/useAction";
import { mapShows, mapToSet, screenMapOf, type MapEntry, type ScreenMapStatus } from "./model";
import { MAP, MAP_MODE } from "./texts";

function monitorName(e: MapEntry): string {
  const name = e.name ? shown(e.name, 60) : e.remoteMonitorId ? shown(e.remoteMonitorId, 60) : "?";
  return name;
}

function Row({ group, entry, status, active, setEntry, setActive }: { group: string; entry: MapEntry; status: ScreenMapStatus; active: string | null; setEntry: (e: MapEntry) => void; setActive: (id: string) => void }) {
  const name = monitorName(entry);
  const localId = useId("map-local");
  const legendId = useId("map-legend");
  const facts = [entry.w && entry.h ? `${entry.w}×${entry.h}` : null, entry.primary ? t(MAP.primary) : null, entry.missing ? t(MAP.missing) : null].filter(Boolean).join(" · ");
  return (
    <li class="map-row" aria-label={name}>
      <div class="map-name">
        <bdi>{name}</bdi>
        {facts && <span class="muted"> · {facts}</span>}
      </div>
      <fieldset class="map-modes" aria-labelledby={legendId}>
        <legend id={legendId}>{t(MAP.modeOf, name)}</legend>
        {(["show", "exclude", "switchable"] as const).map((m) => (
          <label class="check" key={m}>
            <input type="radio" name={`${group}-mode-${entry.remoteMonitorId}`} value={m} checked={entry.mode === m} onChange={() => setEntry({ ...entry, mode: m })} />
            {t(MAP_MODE[m])}
          </label>
        ))}
      </fieldset>
      <label for={localId}>{t(MAP.localOf, name)}</label>
      <select id={localId} value={entry.localMonitorId ?? ""} onChange={(e) => setEntry({ ...entry, localMonitorId: (e.target as HTMLSelectElement).value || null })}>
        <option value="">{t(MAP.anyLocal)}</option>
        {status.local.map((l) => (
          <option key={l.id} value={l.id}>
            {`${l.name ? shown(l.name, 40) : shown(l.id, 40)}${l.w && l.h ? ` (${l.w}×${l.h})` : ""}`}
          </option>
        ))}
        {entry.localMonitorId && !status.local.some((l) => l.id === entry.localMonitorId) && <option value={entry.localMonitorId}>{t(MAP.goneLocal, shown(entry.localMonitorId, 40))}</option>}
      </select>
      {entry.mode === "switchable" && (
        <label class="check">
          <input type="radio" name={group} checked={active === entry.remoteMonitorId} onChange={() => setActive(entry.remoteMonitorId)} />
          {t(MAP.activeOf, name)}
        </label>
      )}
    </li>
  );
}

export function ScreenMap({ deviceId, peer }: { deviceId: number; peer: string }) {
  const [status, setStatus] = useState<ScreenMapStatus | null>(null);
  const [entries, setEntries] = useState<MapEntry[]>([]);
  const [active, setActive] = useState<string | null>(null);
  const [dirty, setDirty] = useState(false);
  const errId = useId("map-err");
  const take = (s: ScreenMapStatus) => {
    setStatus(s);
    setEntries([...s.entries]);
    setActive(s.active);
    setDirty(false);
  };
  const load = useAction(async (signal) => take(screenMapOf(await call("link_screen_map_get", { deviceId }, { signal }))));
  const save = useAction(async (signal) => take(screenMapOf(await call("link_screen_map_set", { deviceId, map: mapToSet(entries, active) }, { signal }))));
  useEffect(() => {
    void load.run();
  }, [deviceId]);
  // The monitors the device reports during a view fill the map: read it again unless the person is
  // changing it.
  useEffect(
    () =>
      on("link:view", (p) => {
        const r = (p ?? {}) as { deviceId?: unknown; kind?: unknown };
        if (r.deviceId === deviceId && r.kind === "monitors" && !dirty && load.state !== "pending") void load.run();
      }),
    [deviceId, dirty],
  );
  const change = (at: number, e: MapEntry) => {
    setEntries(entries.map((x, i) => (i === at ? e : x)));
    setDirty(true);
  };
  const shows = mapShows(entries, active).length;
  return (
    <section class="screen-map" aria-labelledby={`map-${deviceId}`}>
      <h3 id={`map-${deviceId}`}>{t(MAP.title)}</h3>
      <ErrorNote id={`map-${deviceId}-load`} error={load.error} />
      {status && entries.length === 0 && <p class="muted">{t(MAP.empty, peer)}</p>}
      {status && entries.length > 0 && (
        <form
          noValidate
          aria-label={t(MAP.title)}
          onSubmit={(e) => {
            e.preventDefault();
            void save.run();
          }}
        >
          <ul class="plain-list map-rows" aria-label={t(MAP.monitorsOf, peer)}>
            {entries.map((e, i) => (
              <Row
                key={e.remoteMonitorId}
                group={`map-active-${deviceId}`}
                entry={e}
                status={status}
                active={active}
                setEntry={(x) => change(i, x)}
                setActive={(id) => {
                  setActive(id);
                  setDirty(true);
                }}
              />
            ))}
          </ul>
          <p class={shows === 0 ? "warning" : "muted"}>{shows === 0 ? t(MAP.showsNone) : t(MAP.shows, shows)}</p>
          <div class="row">
            <SubmitButton action={save} label={t(MAP.save)} pendingLabel={t(MAP.saving)} describedBy={errId} />
            {save.state === "done" && !dirty && <span role="status">{status.viewing ? t(MAP.savedLive) : t(MAP.saved)}</span>}
            {dirty && <span class="muted">{t(MAP.unsaved)}</span>}
          </div>
          <ErrorNote id={errId} error={save.error} />
        </form>
      )}
    </section>
  );
}
