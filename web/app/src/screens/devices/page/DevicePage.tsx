// One device's page: who it is (name, kind, state, last seen, fingerprint), its link as a picture with
// connect and disconnect, then its panels as tabs (DEVICE_TABS), the chosen one in the address
// ("#/devices/<id>/<tab>") so that a reload or the back button keeps it.
import { useEffect, useRef, useState } from "preact/hooks";
import { call } from "../../../core/bridge";
import { t } from "../../../core/i18n";
import { useStore } from "../../../core/store";
import { ActionButton } from "../../../ui/ActionButton";
import { shown } from "../../../ui/shown";
import { Tabs } from "../../../ui/Tabs";
import { useAction } from "../../../ui/useAction";
import { useNow } from "../../../ui/useNow";
import { droidText, isOld, whenText } from "../describe";
import { devicesStore, loadFingerprints, loadStatus } from "../devices";
import { Fingerprint } from "../Fingerprint";
import { KindIcon, QualityBars } from "../icons";
import { kindOf, lastSeen, quality } from "../model";
import { DEVICE_TABS } from "../tabs";
import { KIND, PHASE, TEXTS } from "../texts";
import { LinkFails } from "./LinkFails";
import { LinkPicture } from "./LinkPicture";
import { PIC } from "./texts";
import { useDevice } from "./useDevice";

export function tabOfHash(hash: string): string | null {
  const m = /^#\/devices\/-?\d{1,19}\/([a-z0-9_-]{1,40})/.exec(hash);
  return m ? m[1] : null;
}

function useTab(deviceId: number): [string, (id: string) => void] {
  const [tab, setTab] = useState(() => tabOfHash(location.hash) ?? DEVICE_TABS[0]?.id ?? "");
  useEffect(() => {
    const update = () => {
      const next = tabOfHash(location.hash);
      if (next) setTab(next);
    };
    window.addEventListener("hashchange", update);
    return () => window.removeEventListener("hashchange", update);
  }, []);
  const choose = (id: string) => {
    setTab(id);
    history.replaceState(null, "", `#/devices/${deviceId}/${id}`);
  };
  return [tab, choose];
}

export function DevicePage({ deviceId }: { deviceId: number }) {
  const facts = useDevice(deviceId);
  const listed = useStore(devicesStore, (s) => s.list.at !== null);
  const prints = useStore(devicesStore, (s) => s.fingerprints);
  const printError = useStore(devicesStore, (s) => s.fingerprintError);
  const track = useStore(devicesStore, (s) => s.tracks[String(deviceId)]);
  const droid = useStore(devicesStore, (s) => s.droid[String(deviceId)] ?? null);
  const now = useNow(30_000);
  const [tab, choose] = useTab(deviceId);
  // The device's facts fill most of a small window: a tab the person picks brings its row to the top,
  // so the panel it opens is in view, not below the fold.
  const tabsBox = useRef<HTMLDivElement>(null);
  const pick = (id: string) => {
    choose(id);
    requestAnimationFrame(() => tabsBox.current?.scrollIntoView({ block: "start", inline: "nearest" }));
  };
  useEffect(() => {
    void loadFingerprints();
  }, [deviceId]);
  const connect = useAction(async (signal) => {
    await call("link_connect", { deviceId }, { signal });
    await loadStatus();
  });
  const disconnect = useAction(async (signal) => {
    await call("link_disconnect", { deviceId }, { signal });
    await loadStatus();
  });
  const { device, phase, session } = facts;
  const name = shown(device?.name || `#${deviceId}`, 120);
  if (!device && listed) {
    return (
      <section class="screen device-page" aria-labelledby="device-title">
        <a href="#/devices" class="back">
          ← {t(TEXTS.back)}
        </a>
        <h1 id="device-title" tabIndex={-1}>
          <bdi>{name}</bdi>
        </h1>
        <p role="alert">{t(TEXTS.notFound)}</p>
      </section>
    );
  }
  const seen = device ? lastSeen(device, track, now) : null;
  const old = phase !== "connected" && isOld(seen, now);
  const live = session !== null;
  const ref = { id: String(deviceId), name: device?.name || `#${deviceId}`, online: phase === "connected" };
  const chosen = DEVICE_TABS.find((x) => x.id === tab) ?? DEVICE_TABS[0];
  return (
    <section class="screen device-page" aria-labelledby="device-title">
      <a href="#/devices" class="back">
        ← {t(TEXTS.back)}
      </a>
      <header class="device-head card">
        <KindIcon kind={kindOf(device?.platform ?? "")} phase={phase} />
        <div class="device-facts">
          <h1 id="device-title" tabIndex={-1}>
            <bdi>{name}</bdi>
          </h1>
          <dl class="facts">
            <dt>{t(TEXTS.kind)}</dt>
            <dd>{t(KIND[kindOf(device?.platform ?? "")])}</dd>
            <dt>{t(TEXTS.state)}</dt>
            <dd class={`state phase-${phase}`} data-testid="device-state">
              <span class="state-dot" aria-hidden="true" />
              {t(PHASE[phase])}
            </dd>
            <dt>{t(PIC.lastSeen)}</dt>
            <dd class={old ? "warning" : undefined}>{phase === "connected" ? t(TEXTS.lastSeenNow) : whenText(seen, now)}{old && ` (${t(TEXTS.lastSeenOld)})`}</dd>
            {device?.platform && (
              <>
                <dt>{t(TEXTS.platform)}</dt>
                <dd>
                  <bdi>{shown(device.platform, 60)}</bdi>
                </dd>
              </>
            )}
            {droid && (
              <>
                <dt>{t(TEXTS.droidLine)}</dt>
                <dd class={droid.state === "failed" ? "warning" : undefined} data-testid="droid-line">
                  {droidText(droid)}
                </dd>
              </>
            )}
            {device?.link?.appVersion && (
              <>
                <dt>{t(PIC.version)}</dt>
                <dd>
                  <bdi>{shown(device.link.appVersion, 40)}</bdi>
                </dd>
              </>
            )}
          </dl>
          <Fingerprint value={prints ? prints[String(deviceId)] ?? "" : null} error={printError} />
        </div>
      </header>
      <section class="card device-link" aria-labelledby="device-link-title">
        <h2 id="device-link-title" tabIndex={-1}>
          {t(TEXTS.link)}
        </h2>
        <LinkPicture name={device?.name || `#${deviceId}`} phase={phase} session={session} />
        <div class="row">
          {live ? (
            <ActionButton action={disconnect} label={t(TEXTS.disconnect)} name={t(TEXTS.disconnectName, name)} />
          ) : (
            <ActionButton
              action={connect}
              label={t(TEXTS.connect)}
              name={t(TEXTS.connectName, name)}
              pendingLabel={t(TEXTS.connecting)}
              kind="primary"
              disabledWhy={device && !device.online ? t(TEXTS.connectOfflineWhy) : null}
            />
          )}
          {session && <QualityBars level={quality(session.path, session.rttMs)} />}
          {disconnect.state === "done" && !live && <span role="status">{t(PIC.disconnected)}</span>}
        </div>
        <LinkFails deviceId={deviceId} peer={device?.name || `#${deviceId}`} />
      </section>
      {chosen && (
        <div class="device-tabs" ref={tabsBox}>
          <Tabs label={t(PIC.tabs, name)} items={DEVICE_TABS.map((x) => ({ id: x.id, label: t(x.label) }))} chosen={chosen.id} onChoose={pick}>
            <chosen.Panel key={`${chosen.id}-${deviceId}`} device={ref} />
          </Tabs>
        </div>
      )}
    </section>
  );
}
