// The vaults: their envelopes and sealed secrets are kept by the page on this computer (the back end
// keeps only the open keys in memory); opening, sealing and reading go through the vault commands.
import { call } from "../../core/bridge";
import { Store } from "../../core/store";
import { vaultNameOf, vaultsOf, withoutSecret, withoutVault, withSecret, withVault, type VaultRecord } from "./model";

export const VAULTS_KEY = "velorn.secure.vaults";

export interface VaultsView {
  readonly vaults: readonly VaultRecord[];
  readonly open: ReadonlySet<string>;
}

export const vaultsStore = new Store<VaultsView>({ vaults: [], open: new Set() });

function save(vaults: readonly VaultRecord[]): void {
  localStorage.setItem(VAULTS_KEY, JSON.stringify(vaults));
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

export async function loadVaults(): Promise<void> {
  const vaults = vaultsOf(localStorage.getItem(VAULTS_KEY));
  const open = new Set<string>();
  for (const v of vaults) {
    if ((await call("vault_is_unlocked", { name: v.name })) === true) open.add(v.name);
  }
  vaultsStore.set({ vaults, open });
}

// The vault's own recovery key, to be shown once.
export async function createVault(label: string, passphrase: string): Promise<string> {
  const name = vaultNameOf(crypto.getRandomValues(new Uint8Array(8)));
  const answer = (await call("vault_create", { name, passphrase, plaintext: label })) as { kdf?: unknown; ciphertext?: unknown; recoveryKey?: unknown };
  if (typeof answer.ciphertext !== "string" || answer.kdf === undefined || typeof answer.recoveryKey !== "string") throw new Error("vault_create");
  save(withVault(vaultsStore.get().vaults, { name, label, kdf: answer.kdf, ciphertext: answer.ciphertext, secrets: [] }));
  // The new vault is open (the back end keeps its key until it is locked).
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
  save(withSecret(vaultsStore.get().vaults, name, { id: `s-${Date.now().toString(36)}-${counter}`, label, sealed }));
}

export async function readSecret(name: string, id: string): Promise<string> {
  const s = record(name).secrets.find((x) => x.id === id);
  if (!s) throw new Error(id);
  const text = await call("vault_decrypt", { name, ciphertext: s.sealed });
  return typeof text === "string" ? text : "";
}

export function removeSecret(name: string, id: string): void {
  save(withoutSecret(vaultsStore.get().vaults, name, id));
}

export async function removeVault(name: string): Promise<void> {
  await call("vault_lock", { name });
  withOpen(name, false);
  save(withoutVault(vaultsStore.get().vaults, name));
}
