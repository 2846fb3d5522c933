// The scenes for the device page: the saved list with the one running, kept by "link:scenes".
import { call, on } from "../../../core/bridge";
import { Store } from "../../../core/store";
import { scenesOf, withScenesEvent, type Scenes } from "./model";

export const scenesStore = new Store<Scenes | null>(null);

let started = false;

export function startScenes(): void {
  if (started) return;
  started = true;
  on("link:scenes", (p) => scenesStore.set((s) => (s ? withScenesEvent(s, p) : s)));
}

export async function loadScenes(signal?: AbortSignal): Promise<void> {
  scenesStore.set(scenesOf(await call("link_scenes_get", {}, { signal })));
}

// Showing a scene opens its viewer windows on this computer's monitors.
export async function applyScene(id: number, signal: AbortSignal): Promise<void> {
  await call("link_scene_apply", { id }, { signal });
  scenesStore.set((s) => (s ? { ...s, active: id, error: null } : s));
}

// Stores the whole configuration; the answer is the configuration as the back end checked and numbered it.
export async function saveScenes(config: unknown, signal: AbortSignal): Promise<void> {
  const answer = await call("link_scenes_set", { config }, { signal });
  scenesStore.set((s) => {
    const next = scenesOf(answer);
    return s ? { ...next, active: next.active ?? s.active } : next;
  });
}
