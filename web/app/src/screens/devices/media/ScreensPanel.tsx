// A device's screens in the main window, through the existing remote view.
import { useEffect, useRef, useState } from "preact/hooks";
import { on } from "../../../core/bridge";
import { t } from "../../../core/i18n";
import { ActionButton } from "../../../ui/ActionButton";
import { ErrorNote } from "../../../ui/ErrorNote";
import { shown } from "../../../ui/shown";
import { useAction } from "../../../ui/useAction";
import type { DeviceRef } from "../tabs";
import { deviceNumber } from "./model";
import { ScreenMap } from "./ScreenMap";
import { TEXTS } from "./texts";
import { startView, viewPage, type RunningView } from "./view";
import "./media.css";

export function ScreensPanel({ device }: { device: DeviceRef }) {
  const number = deviceNumber(device.id);
  const box = useRef<HTMLDivElement>(null);
  const running = useRef<RunningView | null>(null);
  const [live, setLive] = useState(false);
  const [ended, setEnded] = useState<string | null>(null);
  const [pictures, setPictures] = useState(0);
  const name = shown(device.name, 80);

  useEffect(() => {
    if (number === null) return;
    return on("link:view", (p) => {
      const r = (p ?? {}) as { deviceId?: unknown; kind?: unknown; reason?: unknown; monitors?: unknown };
      if (r.deviceId !== number) return;
      if (r.kind === "tracks" && Array.isArray(r.monitors)) setPictures(r.monitors.length);
      if (r.kind === "stopped" && running.current) {
        running.current = null;
        setLive(false);
        setEnded(typeof r.reason === "string" && r.reason ? r.reason : "stopped");
      }
    });
  }, [number]);
  // The picture sits below the device's link and the tabs: once it shows, it is brought into sight whole.
  useEffect(() => {
    if (live) box.current?.scrollIntoView({ block: "nearest" });
  }, [live]);
  // Leaving the panel ends the view it started.
  useEffect(() => () => void running.current?.stop(), []);

  const start = useAction(async (signal) => {
    const page = viewPage();
    if (!page) throw new Error(t(TEXTS.noViewPage));
    if (number === null || !box.current) return;
    setEnded(null);
    setPictures(0);
    const view = await startView(page, number, box.current);
    if (signal.aborted) {
      await view.stop();
      return;
    }
    running.current = view;
    setLive(true);
  });
  const stop = useAction(async () => {
    const view = running.current;
    running.current = null;
    setLive(false);
    await view?.stop();
  });

  const why = number === null ? t(TEXTS.notLinkId) : !device.online ? t(TEXTS.offline) : null;
  return (
    <section class="media-panel" aria-labelledby={`screens-${device.id}`}>
      <h2 id={`screens-${device.id}`}>{t(TEXTS.screensTitle, name)}</h2>
      <p class="muted">{t(TEXTS.screensIntro)}</p>
      <div class="row">
        {live ? (
          <ActionButton action={stop} label={t(TEXTS.stopView)} />
        ) : (
          <ActionButton action={start} label={t(TEXTS.view)} pendingLabel={t(TEXTS.viewing)} kind="primary" disabledWhy={why} />
        )}
      </div>
      {ended && <p class="warning" role="status">{t(TEXTS.viewStopped, ended)}</p>}
      {live && pictures === 0 && <p role="status" class="muted">{t(TEXTS.waitingPicture)}</p>}
      <div ref={box} class="media-view" role="img" aria-label={t(TEXTS.pictureOf, name)} hidden={!live && start.state !== "pending"} />
      <ErrorNote id={`screens-${device.id}-error`} error={stop.error} />
      {number !== null && <ScreenMap deviceId={number} peer={name} />}
    </section>
  );
}
