// The sync store: fed by the sync events and refreshed from the sync commands after each change the
// page makes. Nothing is polled: the engine publishes every status change.
import { call, on } from "../../core/bridge";
import { Store } from "../../core/store";
import {
  initialSync,
  withConflict,
  withoutConflict,
  withStatus,
  type Conflict,
  type MirrorCfg,
  type RootCfg,
  type ShareMirrorCfg,
  type SyncConfig,
  type SyncStatus,
  type SyncView,
} from "./model";

export const syncStore = new Store<SyncView>(initialSync);

export async function loadConfig(): Promise<void> {
  const config = (await call("sync_config", {})) as SyncConfig;
  syncStore.set((v) => ({ ...v, config }));
}

export async function loadAll(): Promise<void> {
  const [config, status, conflicts] = await Promise.all([call("sync_config", {}), call("sync_status", {}), call("sync_conflicts", {})]);
  syncStore.set((v) => ({
    ...withStatus({ ...v, config: config as SyncConfig, conflicts: conflicts as Conflict[] }, status as SyncStatus, Date.now()),
  }));
}

export async function setRoots(roots: RootCfg[], signal?: AbortSignal): Promise<void> {
  // Only the record's own members go to the engine.
  const plain = roots.map((r) => {
    const out: Record<string, unknown> = { localPath: r.localPath, relPath: r.relPath, kind: r.kind, mode: r.mode, enabled: r.enabled };
    if (r.disabledReason) out.disabledReason = r.disabledReason;
    return out;
  });
  await call("sync_set_roots", { roots: plain }, { signal });
  await loadConfig();
}

export async function setMirrors(mirrors: MirrorCfg[], signal?: AbortSignal): Promise<void> {
  await call("sync_set_mirrors", { mirrors }, { signal });
  await loadConfig();
}

export async function setShareMirrors(mirrors: ShareMirrorCfg[], signal?: AbortSignal): Promise<void> {
  await call("sync_set_share_mirrors", { mirrors }, { signal });
  await loadConfig();
}

// The folder other devices' mirrors are kept under: a picked folder, or the default (null); the
// mirrors already there move with it when the person asks.
export async function setMirrorRoot(root: string | null, moveExisting: boolean, signal?: AbortSignal): Promise<void> {
  await call("sync_set_mirror_root", { root, moveExisting }, { signal });
  await loadConfig();
}

export async function resolveConflict(nodeId: number): Promise<void> {
  await call("sync_conflict_done", { nodeId });
  syncStore.set((v) => withoutConflict(v, nodeId));
}

export function startSync(): void {
  on("sync:status", (p) => syncStore.set((v) => withStatus(v, p as SyncStatus, Date.now())));
  on("sync:conflict", (p) => syncStore.set((v) => withConflict(v, p as Conflict)));
  on("sync:error", (p) => {
    const message = p && typeof p === "object" && typeof (p as { message?: unknown }).message === "string" ? (p as { message: string }).message : null;
    syncStore.set((v) => ({ ...v, lastError: message }));
  });
  on("sync:changed", () => void loadConfig().catch(() => {}));
  on("sync:device-ready", () => void loadConfig().catch(() => {}));
  void loadAll().catch(() => {});
}
