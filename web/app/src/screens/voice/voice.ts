// The voice store: the events of the one voice connection, and the commands that change it.
import { call, on } from "../../core/bridge";
import { Store } from "../../core/store";
import {
  devicesOf,
  initialVoice,
  withError,
  withLevel,
  withMember,
  withRtt,
  withSpeaking,
  withState,
  withVolume,
  type ConnectForm,
  type VoiceDevices,
  type VoiceView,
} from "./model";

export const voiceStore = new Store<VoiceView>(initialVoice);

export function startVoice(): void {
  on("voice:state", (p) => voiceStore.set((v) => withState(v, p)));
  on("voice:speaking", (p) => voiceStore.set((v) => withSpeaking(v, p)));
  on("voice:level", (p) => voiceStore.set((v) => withLevel(v, p)));
  on("voice:rtt", (p) => voiceStore.set((v) => withRtt(v, p)));
  on("voice:error", (p) => voiceStore.set((v) => withError(v, p)));
}

// A connect tears down the connection there is first: that "connected false" is the person's doing.
export async function connect(form: ConnectForm, signal: AbortSignal): Promise<void> {
  voiceStore.set((v) => ({ ...v, closing: true, error: null }));
  try {
    await call(
      "voice_connect",
      {
        host: form.host.trim(),
        port: Number(form.port.trim()),
        apiKey: form.apiKey,
        apiSecret: form.apiSecret,
        userId: form.userId.trim(),
        displayName: form.displayName.trim(),
      },
      { signal },
    );
    // A fresh connection starts with the microphone on and the room heard.
    voiceStore.set((v) => ({ ...v, muted: false, deafened: false }));
  } finally {
    voiceStore.set((v) => (v.closing ? { ...v, closing: false } : v));
  }
}

export async function disconnect(signal: AbortSignal): Promise<void> {
  voiceStore.set((v) => ({ ...v, closing: true }));
  try {
    await call("voice_disconnect", {}, { signal });
  } finally {
    // Nothing was connected: no event came, and the page shows no connection either.
    voiceStore.set((v) => (v.closing ? withState(v, { connected: false }) : v));
  }
}

export async function join(roomId: string, password: string, maxUsers: number | null, signal: AbortSignal): Promise<void> {
  await call("voice_join", { roomId, password: password || null, maxUsers }, { signal });
}

export async function leave(signal: AbortSignal): Promise<void> {
  await call("voice_leave", {}, { signal });
}

export async function setMuted(muted: boolean): Promise<void> {
  await call("voice_set_muted", { muted });
  voiceStore.set((v) => ({ ...v, muted }));
}

export async function setDeafened(deafened: boolean): Promise<void> {
  await call("voice_set_deafened", { deafened });
  voiceStore.set((v) => ({ ...v, deafened }));
}

export async function setMemberVolume(userId: string, volume: number): Promise<void> {
  await call("voice_set_volume", { userId, volume });
  voiceStore.set((v) => withVolume(v, userId, volume));
}

export async function muteMember(userId: string, mute: boolean, signal: AbortSignal): Promise<void> {
  await call("voice_mute_player", { userId, mute }, { signal });
  voiceStore.set((v) => withMember(v, userId, { muted: mute }));
}

export async function loadDevices(signal?: AbortSignal): Promise<VoiceDevices> {
  return devicesOf(await call("voice_devices", {}, { signal }));
}

// null: the system's default device.
export async function chooseDevices(input: string | null, output: string | null, signal: AbortSignal): Promise<void> {
  await call("voice_set_devices", { input, output }, { signal });
}
