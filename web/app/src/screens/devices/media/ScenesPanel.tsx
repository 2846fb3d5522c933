// The scenes that show a device: each with its screens and hotkey, run, changed or deleted from here; a
// new scene for the device; and the scenes' switches.
import { useEffect, useState } from "preact/hooks";
import { t } from "../../../core/i18n";
import { useStore } from "../../../core/store";
import { ActionButton } from "../../../ui/ActionButton";
import { ConfirmDialog } from "../../../ui/ConfirmDialog";
import { ErrorNote } from "../../../ui/ErrorNote";
import { shown } from "../../../ui/shown";
import { useAction } from "../../../ui/useAction";
import type { DeviceRef } from "../tabs";
import { deviceNumber, HOME_SCENE, scenesConfig, scenesShowing, type Scene } from "./model";
import { SceneEditor } from "./SceneEditor";
import { SceneSettings } from "./SceneSettings";
import { applyScene, loadScenes, saveScenes, scenesStore, startScenes } from "./scenes";
import { SCENE_EDIT, TEXTS } from "./texts";
import "./media.css";

function sceneName(s: Scene): string {
  return s.name ? shown(s.name, 80) : t(TEXTS.sceneName, s.id);
}

function SceneRow({ scene, number, active, onEdit, onRemove }: { scene: Scene; number: number; active: boolean; onEdit: () => void; onRemove: () => void }) {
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
      <div class="row-actions">
        <ActionButton action={run} label={t(TEXTS.run)} name={t(TEXTS.runNamed, name)} kind={active ? "plain" : "primary"} />
        <button type="button" class="btn btn-plain" aria-label={t(SCENE_EDIT.editNamed, name)} onClick={onEdit}>
          {t(SCENE_EDIT.edit)}
        </button>
        <button type="button" class="btn btn-danger" aria-label={t(SCENE_EDIT.removeNamed, name)} onClick={onRemove}>
          {t(SCENE_EDIT.remove)}
        </button>
      </div>
    </li>
  );
}

export function ScenesPanel({ device }: { device: DeviceRef }) {
  const number = deviceNumber(device.id);
  const scenes = useStore(scenesStore, (s) => s);
  const load = useAction((signal) => loadScenes(signal));
  const home = useAction((signal) => applyScene(HOME_SCENE, signal));
  // The scene being edited: its id, 0 for a new one, null for none.
  const [editing, setEditing] = useState<number | null>(null);
  const [saved, setSaved] = useState<"saved" | "removed" | null>(null);
  // The scene the person asked to delete, while the question is open.
  const [asking, setAsking] = useState<Scene | null>(null);
  const remove = useAction<[Scene]>(async (signal, scene) => {
    const s = scenesStore.get();
    if (!s) return;
    await saveScenes(scenesConfig(s, { remove: scene.id }), signal);
    setSaved("removed");
  });
  useEffect(() => {
    startScenes();
    void load.run();
  }, []);
  if (number === null) return <p class="warning">{t(TEXTS.notLinkId)}</p>;
  const name = shown(device.name, 80);
  const showing = scenes ? scenesShowing(scenes, number) : [];
  const failed = scenes?.error ?? null;
  const edited = editing === null || editing === 0 ? null : scenes?.scenes.find((s) => s.id === editing) ?? null;
  return (
    <section class="media-panel" aria-labelledby={`scenes-${device.id}`}>
      <h2 id={`scenes-${device.id}`}>{t(TEXTS.scenesTitle, name)}</h2>
      <p class="muted">{t(TEXTS.scenesIntro)}</p>
      <div class="row">
        <ActionButton action={load} label={t(TEXTS.refresh)} />
        {scenes && scenes.active !== null && scenes.active !== HOME_SCENE && <ActionButton action={home} label={t(TEXTS.home)} />}
        {scenes && editing === null && (
          <button
            type="button"
            class="btn btn-primary"
            onClick={() => {
              setSaved(null);
              setEditing(0);
            }}
          >
            {t(SCENE_EDIT.newScene)}
          </button>
        )}
        {saved && editing === null && <span role="status">{saved === "saved" ? t(SCENE_EDIT.saved) : t(SCENE_EDIT.removed)}</span>}
      </div>
      {failed && <p class="error-note" role="alert" data-code={failed.code}>{t(TEXTS.sceneFailed, failed.code)}</p>}
      {scenes && showing.length === 0 && editing === null && <p class="empty">{t(TEXTS.scenesEmpty)}</p>}
      {showing.length > 0 && (
        <ul class="media-scenes" aria-labelledby={`scenes-${device.id}`}>
          {showing.map((s) => (
            <SceneRow
              key={s.id}
              scene={s}
              number={number}
              active={scenes?.active === s.id}
              onEdit={() => {
                setSaved(null);
                setEditing(s.id);
              }}
              onRemove={() => setAsking(s)}
            />
          ))}
        </ul>
      )}
      {editing !== null && (
        <SceneEditor
          key={editing}
          deviceId={number}
          peer={name}
          scene={edited}
          onDone={(ok) => {
            setSaved(ok ? "saved" : null);
            setEditing(null);
          }}
        />
      )}
      <ErrorNote id={`scenes-${device.id}-home`} error={home.error} />
      <ErrorNote id={`scenes-${device.id}-remove`} error={remove.error} />
      <ConfirmDialog
        open={asking !== null}
        title={asking ? t(SCENE_EDIT.removeTitle, sceneName(asking)) : ""}
        confirmLabel={t(SCENE_EDIT.removeIt)}
        danger
        onCancel={() => setAsking(null)}
        onConfirm={() => {
          const scene = asking;
          setAsking(null);
          if (scene) void remove.run(scene);
        }}
      >
        <p>{t(SCENE_EDIT.removeBody)}</p>
      </ConfirmDialog>
      <SceneSettings />
    </section>
  );
}
