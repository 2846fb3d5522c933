// Making and changing a scene for the device: its name, hotkey and microphone, and which of the
// device's monitors each monitor of this computer shows. The whole configuration is saved at once; the
// back end checks the hotkeys and numbers a new scene, and its refusal shows next to the form.
import { useEffect, useRef, useState } from "preact/hooks";
import { call } from "../../../core/bridge";
import type { Shown } from "../../../core/errors";
import { t } from "../../../core/i18n";
import { useStore } from "../../../core/store";
import { ErrorNote } from "../../../ui/ErrorNote";
import { useId } from "../../../ui/ids";
import { shown } from "../../../ui/shown";
import { SubmitButton } from "../../../ui/SubmitButton";
import { useAction } from "../../../ui/useAction";
import { draftOf, sceneOfDraft, scenesConfig, screenMapOf, type MapEntry, type Scene, type SceneDraft } from "./model";
import { saveScenes, scenesStore } from "./scenes";
import { SCENE_EDIT } from "./texts";

// What to do about the configuration check's refusals, said beside its own code.
function withHint(error: Shown | null): Shown | null {
  const code = error?.code ?? null;
  if (!error || !code) return error;
  const hint =
    code === "duplicate_hotkey" ? SCENE_EDIT.hintDuplicate : code === "bad_hotkey" ? SCENE_EDIT.hintBad : code === "reserved_hotkey" ? SCENE_EDIT.hintReserved : code === "duplicate_local" ? SCENE_EDIT.hintLocal : code === "too_many" ? SCENE_EDIT.hintTooMany : null;
  return hint ? { ...error, hint: t(hint) } : error;
}

export function SceneEditor({ deviceId, peer, scene, onDone }: { deviceId: number; peer: string; scene: Scene | null; onDone: (saved: boolean) => void }) {
  const scenes = useStore(scenesStore, (s) => s);
  const [draft, setDraft] = useState<SceneDraft>(() => draftOf(scene, deviceId));
  const [remote, setRemote] = useState<MapEntry[] | null>(null);
  const [bad, setBad] = useState(false);
  // The form opens where the button that opened it was: the focus goes to its first field.
  const first = useRef<HTMLInputElement>(null);
  useEffect(() => first.current?.focus(), []);
  const ids = { name: useId("scene-name"), hotkey: useId("scene-hotkey"), hint: useId("scene-hint"), err: useId("scene-err") };
  useEffect(() => {
    void call("link_screen_map_get", { deviceId }).then(
      (a) => setRemote([...screenMapOf(a).entries]),
      () => setRemote([]),
    );
  }, [deviceId]);
  const local = scenes?.local ?? [];
  const save = useAction(async (signal) => {
    if (!scenes) return;
    const next = sceneOfDraft(draft, scene, deviceId, local.map((l) => l.id));
    await saveScenes(scenesConfig(scenes, { put: next }), signal);
    onDone(true);
  });
  const pick = (localId: string, remoteId: string) => setDraft({ ...draft, screens: { ...draft.screens, [localId]: remoteId } });
  const others = new Set((scene?.screens ?? []).filter((a) => a.deviceId !== deviceId).map((a) => a.localMonitorId));
  const title = scene ? t(SCENE_EDIT.editing, scene.name ? shown(scene.name, 60) : `#${scene.id}`) : t(SCENE_EDIT.newScene);
  return (
    <form
      class="scene-editor card"
      noValidate
      aria-label={title}
      onSubmit={(e) => {
        e.preventDefault();
        const missing = draft.hotkey.trim() === "";
        setBad(missing);
        if (!missing) void save.run();
      }}
    >
      <h3>{title}</h3>
      <label for={ids.name}>{t(SCENE_EDIT.name)}</label>
      <input id={ids.name} ref={first} value={draft.name} maxLength={80} onInput={(e) => setDraft({ ...draft, name: (e.target as HTMLInputElement).value })} />
      <label for={ids.hotkey}>{t(SCENE_EDIT.hotkey)}</label>
      <input id={ids.hotkey} value={draft.hotkey} aria-describedby={ids.hint} aria-invalid={bad ? "true" : undefined} onInput={(e) => setDraft({ ...draft, hotkey: (e.target as HTMLInputElement).value })} />
      <p id={ids.hint} class="muted">
        {t(SCENE_EDIT.hotkeyHint)}
      </p>
      {bad && (
        <p class="error-note" role="alert">
          {t(SCENE_EDIT.hotkeyMissing)}
        </p>
      )}
      <label class="check">
        <input type="checkbox" checked={draft.mic} onChange={(e) => setDraft({ ...draft, mic: (e.target as HTMLInputElement).checked })} />
        {t(SCENE_EDIT.mic)}
      </label>
      <fieldset aria-labelledby={`${ids.name}-screens`}>
        <legend id={`${ids.name}-screens`}>{t(SCENE_EDIT.screens)}</legend>
        {local.length === 0 && <p class="warning">{t(SCENE_EDIT.noLocal)}</p>}
        {remote !== null && remote.length === 0 && <p class="muted">{t(SCENE_EDIT.noRemote, peer)}</p>}
        {local.map((l, at) => {
          const label = t(SCENE_EDIT.screenOn, l.name ? shown(l.name, 40) : shown(l.id, 40));
          const chosen = draft.screens[l.id] ?? "";
          const known = (remote ?? []).some((r) => r.remoteMonitorId === chosen);
          return (
            <fieldset class="scene-screen" key={l.id} aria-labelledby={`${ids.name}-on-${at}`}>
              <legend id={`${ids.name}-on-${at}`}>{label}</legend>
              <label class="check">
                <input type="radio" name={`${ids.name}-${l.id}`} checked={chosen === ""} onChange={() => pick(l.id, "")} />
                {others.has(l.id) ? t(SCENE_EDIT.otherDevice) : t(SCENE_EDIT.nothing)}
              </label>
              {(remote ?? []).map((r) => (
                <label class="check" key={r.remoteMonitorId}>
                  <input type="radio" name={`${ids.name}-${l.id}`} checked={chosen === r.remoteMonitorId} onChange={() => pick(l.id, r.remoteMonitorId)} />
                  <bdi>{`${peer}: ${r.name ? shown(r.name, 40) : shown(r.remoteMonitorId, 40)}${r.w && r.h ? ` (${r.w}×${r.h})` : ""}`}</bdi>
                </label>
              ))}
              {chosen && !known && (
                <label class="check">
                  <input type="radio" name={`${ids.name}-${l.id}`} checked onChange={() => pick(l.id, chosen)} />
                  <bdi>{`${peer}: ${shown(chosen, 40)}`}</bdi>
                </label>
              )}
            </fieldset>
          );
        })}
      </fieldset>
      <div class="row">
        <SubmitButton action={save} label={t(SCENE_EDIT.save)} pendingLabel={t(SCENE_EDIT.saving)} describedBy={ids.err} />
        <button type="button" class="btn btn-plain" onClick={() => onDone(false)}>
          {t(SCENE_EDIT.cancel)}
        </button>
      </div>
      <ErrorNote id={ids.err} error={withHint(save.error)} />
    </form>
  );
}
