// Link audio and microphone for the device page: one store each, filled by the commands' answers and
// kept by their events ("link:audio", "link:mic" carry the status; the settings come with each answer).
import { call, on } from "../../../core/bridge";
import { Store } from "../../../core/store";
import {
  audioSettingsOf,
  audioStatusOf,
  micSettingsOf,
  micStatusOf,
  type AudioSettings,
  type AudioStatus,
  type MicSettings,
  type MicStatus,
} from "./model";

export interface Media {
  readonly audio: { readonly settings: AudioSettings; readonly status: AudioStatus } | null;
  readonly mic: { readonly settings: MicSettings; readonly status: MicStatus } | null;
}

export const mediaStore = new Store<Media>({ audio: null, mic: null });

let started = false;

// Listens once, from the first panel that needs it; each event replaces the status it carries.
export function startMedia(): void {
  if (started) return;
  started = true;
  on("link:audio", (p) => mediaStore.set((m) => (m.audio ? { ...m, audio: { ...m.audio, status: audioStatusOf(p) } } : m)));
  on("link:mic", (p) => mediaStore.set((m) => (m.mic ? { ...m, mic: { ...m.mic, status: micStatusOf(p) } } : m)));
}

function takeAudio(answer: unknown): void {
  const a = (answer ?? {}) as { settings?: unknown; status?: unknown };
  mediaStore.set((m) => ({ ...m, audio: { settings: audioSettingsOf(a.settings), status: audioStatusOf(a.status) } }));
}

function takeMic(answer: unknown): void {
  const a = (answer ?? {}) as { settings?: unknown; status?: unknown };
  mediaStore.set((m) => ({ ...m, mic: { settings: micSettingsOf(a.settings), status: micStatusOf(a.status) } }));
}

export async function loadAudio(signal?: AbortSignal): Promise<void> {
  takeAudio(await call("link_audio_get", {}, { signal }));
}

export async function loadMic(signal?: AbortSignal): Promise<void> {
  takeMic(await call("link_mic_get", {}, { signal }));
}

export async function setAudio(settings: AudioSettings, stopShare: boolean, signal: AbortSignal): Promise<void> {
  const cfg = { listen: settings.listen, mode: settings.mode, sources: settings.sources.map((s) => ({ ...s })), stopShare };
  takeAudio(await call("link_audio_set", { cfg }, { signal }));
}

export async function setMic(settings: MicSettings, stopServing: boolean, signal: AbortSignal): Promise<void> {
  const cfg = { enabled: settings.enabled, targets: [...settings.targets], stopServing };
  takeMic(await call("link_mic_set", { cfg }, { signal }));
}
