// The vaults: their records (envelopes and sealed secrets) are kept by the back end on this computer
// (vault_records, vault_record_put, vault_record_remove), which also keeps only the open keys in
// memory; opening, sealing and reading go through the vault commands. The page keeps none of them.
import { call } from "../../core/bridge";
import { shownError, type Shown } from "../../core/errors";
import { Store } from "../../core/store";
import { vaultNameOf, vaultRecordsOf, vaultsOf, withoutSecret, withoutVault, withSecret, withKdf, withVault, type VaultRecord } from "./model";

// Where an earlier page kept the records in its own storage: moved to the back end once, then removed.
export const VAULTS_KEY = "velorn.secure.vaults";

export interface VaultsView {
  readonly vaults: readonly VaultRecord[];
  readonly open: ReadonlySet<string>;
  readonly error: Shown | null;
}

export const vaultsStore = new Store<VaultsView>({ vaults: [], open: new Set(), error: null });

// Keeps one record at the back end, then shows the list with it.
async function put(vaults: readonly VaultRecord[], name: string): Promise<void> {
  const record = vaults.find((v) => v.name === name);
  if (record) await call("vault_record_put", { record });
  vaultsStore.set((v) => ({ ...v, vaults }));
}

function withOpen(name: string, open: boolean): void {
  vaultsStore.set((v) => {
    const next = new Set(v.open);
    if (open) next.add(name);
    else next.delete(name);
    return { ...v, open: next };
  });
}

// Records an earlier page left in its storage go to the back end first (those it has of the same name
// stay as they are); the storage's copy goes once every one is kept.
async function moveFromPageStorage(kept: readonly VaultRecord[]): Promise<VaultRecord[]> {
  let raw: string | null = null;
  try {
    raw = localStorage.getItem(VAULTS_KEY);
  } catch {
    return [...kept];
  }
  if (raw === null) return [...kept];
  let all = [...kept];
  for (const v of vaultsOf(raw)) {
    if (all.some((k) => k.name === v.name)) continue;
    await call("vault_record_put", { record: v });
    all = withVault(all, v);
  }
  localStorage.removeItem(VAULTS_KEY);
  return all;
}

export async function loadVaults(): Promise<void> {
  try {
    const vaults = await moveFromPageStorage(vaultRecordsOf(await call("vault_records", {})));
    const open = new Set<string>();
    for (const v of vaults) {
      if ((await call("vault_is_unlocked", { name: v.name })) === true) open.add(v.name);
    }
    vaultsStore.set({ vaults, open, error: null });
  } catch (e) {
    vaultsStore.set((v) => ({ ...v, error: shownError(e) }));
  }
}

// The vault's own recovery key, to be shown once.
export async function createVault(label: string, passphrase: string): Promise<string> {
  const name = vaultNameOf(crypto.getRandomValues(new Uint8Array(8)));
  const answer = (await call("vault_create", { name, passphrase, plaintext: label })) as { kdf?: unknown; ciphertext?: unknown; recoveryKey?: unknown };
  if (typeof answer.ciphertext !== "string" || answer.kdf === undefined || typeof answer.recoveryKey !== "string") throw new Error("vault_create");
  // The back end keeps the new vault's key until it is locked: it is open.
  await put(withVault(vaultsStore.get().vaults, { name, label, kdf: answer.kdf, ciphertext: answer.ciphertext, secrets: [] }), name);
  withOpen(name, true);
  return answer.recoveryKey;
}

function record(name: string): VaultRecord {
  const v = vaultsStore.get().vaults.find((x) => x.name === name);
  if (!v) throw new Error(name);
  return v;
}

export async function unlockVault(name: string, passphrase: string, signal: AbortSignal): Promise<void> {
  const v = record(name);
  await call("vault_unlock", { name, kdf: v.kdf, ciphertext: v.ciphertext, passphrase }, { signal });
  withOpen(name, true);
}

// A new passphrase for an open vault, after the system's own question: the vault's key is wrapped anew
// and the record keeps the new wrap; the old passphrase no longer opens it.
export async function changeVaultPassphrase(name: string, passphrase: string, signal: AbortSignal): Promise<void> {
  const v = record(name);
  const kdf = await call("vault_rewrap", { name, kdf: v.kdf, passphrase }, { signal });
  if (!kdf || typeof kdf !== "object" || Array.isArray(kdf)) throw new Error("vault_rewrap");
  await put(withKdf(vaultsStore.get().vaults, name, kdf), name);
}

export async function lockVault(name: string): Promise<void> {
  await call("vault_lock", { name });
  withOpen(name, false);
}

export function forgetOpenVaults(): void {
  vaultsStore.set((v) => ({ ...v, open: new Set() }));
}

let counter = 0;

export async function addSecret(name: string, label: string, value: string): Promise<void> {
  const sealed = await call("vault_seal", { name, plaintext: value });
  if (typeof sealed !== "string") throw new Error("vault_seal");
  counter += 1;
  await put(withSecret(vaultsStore.get().vaults, name, { id: `s-${Date.now().toString(36)}-${counter}`, label, sealed }), name);
}

export async function readSecret(name: string, id: string): Promise<string> {
  const s = record(name).secrets.find((x) => x.id === id);
  if (!s) throw new Error(id);
  const text = await call("vault_decrypt", { name, ciphertext: s.sealed });
  return typeof text === "string" ? text : "";
}

export async function removeSecret(name: string, id: string): Promise<void> {
  await put(withoutSecret(vaultsStore.get().vaults, name, id), name);
}

export async function removeVault(name: string): Promise<void> {
  await call("vault_lock", { name });
  withOpen(name, false);
  await call("vault_record_remove", { name });
  vaultsStore.set((v) => ({ ...v, vaults: withoutVault(v.vaults, name) }));
}
