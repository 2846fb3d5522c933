// The remote-commands store: the account's devices with the programs that take remote commands on each,
// read when the screen shows and after every change, and the commands that came to this device.
import { call, on } from "../../../core/bridge";
import { Store } from "../../../core/store";
import { devicesOf, historyOf, initialRemote, withCommand, type HistoryEntry, type RemoteView } from "./model";

export const remoteStore = new Store<RemoteView>(initialRemote);

export function startRemote(): void {
  on("program-remote:command", (p) => remoteStore.set((v) => withCommand(v, p)));
  on("program-remote:settings", () => void loadRemote().catch(() => undefined));
}

export async function loadRemote(signal?: AbortSignal): Promise<void> {
  const devices = devicesOf(await call("program_remote_devices", {}, { signal }));
  remoteStore.set((v) => ({ ...v, devices }));
}

// Switching on asks the person in the system's own question first; the service's list is read again
// either way, so the switch shows what holds.
export async function setRemote(programId: string, enabled: boolean, signal: AbortSignal): Promise<void> {
  try {
    await call("program_remote_set", { programId, enabled }, { signal });
  } finally {
    await loadRemote().catch(() => undefined);
  }
}

// The service's history of the account's remote commands, newest first as the service keeps them.
export const HISTORY_LIMIT = 50;

export async function loadHistory(signal: AbortSignal): Promise<HistoryEntry[]> {
  const entries = historyOf(await call("program_remote_history", { limit: HISTORY_LIMIT }, { signal }));
  // The devices named in it by their names as the account lists them now.
  await loadRemote(signal).catch(() => undefined);
  return entries;
}
