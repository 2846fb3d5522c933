// The scenes' switches (sound, microphone, system keys in scene windows) and the system's own shortcut
// settings, where the system has them.
import { call } from "../../../core/bridge";
import type { Shown } from "../../../core/errors";
import { t } from "../../../core/i18n";
import { useStore } from "../../../core/store";
import { ActionSwitch } from "../../../ui/ActionSwitch";
import { ErrorNote } from "../../../ui/ErrorNote";
import { useAction } from "../../../ui/useAction";
import { scenesOf } from "./model";
import { scenesStore } from "./scenes";
import { SCENE_EDIT } from "./texts";

type MediaKey = "audio" | "mic" | "superKeys";

function MediaSwitch({ which, on, label }: { which: MediaKey; on: boolean; label: string }) {
  const change = useAction<[boolean]>(async (signal, value) => {
    const args = which === "audio" ? { audio: value } : which === "mic" ? { mic: value } : { superKeys: value };
    const answer = await call("link_scenes_media_set", args, { signal });
    scenesStore.set((s) => {
      const next = scenesOf(answer);
      return s ? { ...next, active: next.active ?? s.active, error: s.error } : next;
    });
  });
  return <ActionSwitch action={change} on={on} label={label} />;
}

// The system's answer when it has no shortcut settings of its own, said in the page's words beside it.
function withHint(error: Shown | null): Shown | null {
  if (error?.code === "unsupported") return { ...error, hint: t(SCENE_EDIT.unsupported) };
  return error;
}

export function SceneSettings() {
  const media = useStore(scenesStore, (s) => s?.media ?? null);
  const shortcuts = useAction((signal) => call("link_scenes_shortcuts_configure", {}, { signal }));
  if (!media) return null;
  return (
    <section class="scene-settings" aria-labelledby="scene-settings-title">
      <h3 id="scene-settings-title">{t(SCENE_EDIT.settings)}</h3>
      <MediaSwitch which="audio" on={media.audio} label={t(SCENE_EDIT.audio)} />
      <MediaSwitch which="mic" on={media.mic} label={t(SCENE_EDIT.micAll)} />
      <MediaSwitch which="superKeys" on={media.superKeys} label={t(SCENE_EDIT.superKeys)} />
      <p class="muted">{t(SCENE_EDIT.shortcutsAbout)}</p>
      <span class="action" data-state={shortcuts.state}>
        <button type="button" class="btn btn-plain" disabled={shortcuts.state === "pending"} aria-describedby="scene-shortcuts-err" onClick={() => void shortcuts.run()}>
          {t(SCENE_EDIT.shortcuts)}
        </button>
        <ErrorNote id="scene-shortcuts-err" error={withHint(shortcuts.error)} />
      </span>
    </section>
  );
}
