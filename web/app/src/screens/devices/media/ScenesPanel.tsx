// The scenes that show a device: each with its screens and hotkey, run from here.
import { useEffect } from "preact/hooks";
import { t } from "../../../core/i18n";
import { useStore } from "../../../core/store";
import { ActionButton } from "../../../ui/ActionButton";
import { ErrorNote } from "../../../ui/ErrorNote";
import { shown } from "../../../ui/shown";
import { useAction } from "../../../ui/useAction";
import type { DeviceRef } from "../tabs";
import { deviceNumber, HOME_SCENE, scenesShowing, type Scene } from "./model";
import { applyScene, loadScenes, scenesStore, startScenes } from "./scenes";
import { TEXTS } from "./texts";
import "./media.css";

function sceneName(s: Scene): string {
  return s.name ? shown(s.name, 80) : t(TEXTS.sceneName, s.id);
}

function SceneRow({ scene, number, active }: { scene: Scene; number: number; active: boolean }) {
  const run = useAction((signal) => applyScene(scene.id, signal));
  const name = sceneName(scene);
  const screens = scene.screens.filter((a) => a.deviceId === number).length;
  return (
    <li class="media-scene" aria-label={name} data-active={active ? "1" : "0"}>
      <div>
        <bdi class="media-scene-name">{name}</bdi>
        {active && <span class="media-scene-active"> · {t(TEXTS.sceneActive)}</span>}
        <div class="muted">{t(TEXTS.sceneScreens, screens, shown(scene.hotkey, 40))}</div>
      </div>
      <ActionButton action={run} label={t(TEXTS.run)} name={t(TEXTS.runNamed, name)} kind={active ? "plain" : "primary"} />
    </li>
  );
}

export function ScenesPanel({ device }: { device: DeviceRef }) {
  const number = deviceNumber(device.id);
  const scenes = useStore(scenesStore, (s) => s);
  const load = useAction((signal) => loadScenes(signal));
  const home = useAction((signal) => applyScene(HOME_SCENE, signal));
  useEffect(() => {
    startScenes();
    void load.run();
  }, []);
  if (number === null) return <p class="warning">{t(TEXTS.notLinkId)}</p>;
  const name = shown(device.name, 80);
  const showing = scenes ? scenesShowing(scenes, number) : [];
  const failed = scenes?.error ?? null;
  return (
    <section class="media-panel" aria-labelledby={`scenes-${device.id}`}>
      <h2 id={`scenes-${device.id}`}>{t(TEXTS.scenesTitle, name)}</h2>
      <p class="muted">{t(TEXTS.scenesIntro)}</p>
      <div class="row">
        <ActionButton action={load} label={t(TEXTS.refresh)} />
        {scenes && scenes.active !== null && scenes.active !== HOME_SCENE && <ActionButton action={home} label={t(TEXTS.home)} />}
      </div>
      {failed && <p class="error-note" role="alert" data-code={failed.code}>{t(TEXTS.sceneFailed, failed.code)}</p>}
      {scenes && showing.length === 0 && <p class="empty">{t(TEXTS.scenesEmpty)}</p>}
      {showing.length > 0 && (
        <ul class="media-scenes" aria-labelledby={`scenes-${device.id}`}>
          {showing.map((s) => <SceneRow key={s.id} scene={s} number={number} active={scenes?.active === s.id} />)}
        </ul>
      )}
      <ErrorNote id={`scenes-${device.id}-home`} error={home.error} />
    </section>
  );
}
