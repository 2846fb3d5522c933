// The shares and views of this computer. A share's code is what the other device types to open it;
// the signalling between the two goes through the service.
import { call, on } from "../../core/bridge";
import { Store } from "../../core/store";
import { newCode, withoutShare, withoutViewer, withPeers, withShare, withStateEvent, withView, type ShareKind, type SharingView } from "./model";
import { peerReader } from "./peer_reader";

export const sharingStore = new Store<SharingView>({ shares: [], views: [] });

const MAX_VIEWERS = 4;

export async function startShare(target: string, kind: ShareKind, signal: AbortSignal): Promise<string> {
  const checked = await call("p2p_check_target", { target, kind }, { signal });
  const code = newCode(crypto.getRandomValues(new Uint8Array(10)));
  const shownTarget = typeof checked === "string" ? checked : target;
  await call("p2p_host_start", { code, target, iceServersIn: [], maxViewers: MAX_VIEWERS, relayOnly: false, kind }, { signal });
  sharingStore.set((v) => withShare(v, { code, target: shownTarget, kind, viewers: [] }));
  return code;
}

export async function stopShare(code: string): Promise<void> {
  await call("p2p_host_stop", { code });
  sharingStore.set((v) => withoutShare(v, code));
}

export async function dropViewer(code: string, connectionId: string): Promise<void> {
  await call("p2p_peer_gone", { code, connectionId });
  sharingStore.set((v) => withoutViewer(v, code, connectionId));
  void readPeers(code);
}

// Who views a share now, as the sharing side lists them (with each connection's state and route).
export const readPeers = peerReader(
  (code) => call("p2p_host_peers", { code }),
  (code, viewers, error) => sharingStore.set((v) => withPeers(v, code, viewers, error)),
);

// The view's window (a site) or local port (tcp, udp) opens once the sharing user lets this device in.
export async function openView(code: string, kind: ShareKind, signal: AbortSignal): Promise<void> {
  sharingStore.set((v) => withView(v, { code, kind, state: "connecting", port: null, detail: null }));
  try {
    await call("p2p_view_start", { code, title: code, owner: "", iceServersIn: [], relayOnly: false, kind }, { signal });
  } catch (e) {
    const cur = sharingStore.get().views.find((x) => x.code === code);
    if (cur && cur.state === "connecting") sharingStore.set((v) => withView(v, { ...cur, state: "error", detail: e instanceof Error ? e.message : String(e) }));
    throw e;
  }
}

export async function closeView(code: string): Promise<void> {
  await call("p2p_view_stop", { code });
  sharingStore.set((v) => ({ ...v, views: v.views.filter((x) => x.code !== code) }));
}

export function startSharing(): void {
  on("p2p:state", (p) => {
    sharingStore.set((v) => withStateEvent(v, p));
    const e = p as { role?: unknown; code?: unknown } | null;
    if (e && e.role === "host" && typeof e.code === "string" && sharingStore.get().shares.some((s) => s.code === e.code)) void readPeers(e.code);
  });
}
