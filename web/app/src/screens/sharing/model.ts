// Sharing: this computer's shares (a site or a port of its network, reachable for the user's other
// devices under a code) with their viewers, and the shares of other devices opened here, as the
// "p2p:state" events tell them and the sharing side's list of a share's viewers.
import type { Shown } from "../../core/errors";

export type ShareKind = "http" | "tcp" | "udp";

export interface Viewer {
  readonly connectionId: string;
  readonly user: string;
  readonly state: string;
  // The connection's route ("host", "srflx", "relay"), null while it has none.
  readonly kind: string | null;
}

export interface Share {
  readonly code: string;
  readonly target: string;
  readonly kind: ShareKind;
  readonly viewers: readonly Viewer[];
  // Why the viewers could not be read last time, the list kept as it was.
  readonly peersError?: Shown | null;
}

export type ViewState = "connecting" | "open" | "error" | "closed";

export interface View {
  readonly code: string;
  readonly kind: ShareKind;
  readonly state: ViewState;
  readonly port: number | null;
  readonly detail: string | null;
}

export interface SharingView {
  readonly shares: readonly Share[];
  readonly views: readonly View[];
}

export const initialSharing: SharingView = { shares: [], views: [] };

function isObject(v: unknown): v is Record<string, unknown> {
  return typeof v === "object" && v !== null && !Array.isArray(v);
}

// A code the other device types: letters and digits only, with no look-alikes (0/O, 1/I/L).
const CODE_LETTERS = "23456789abcdefghjkmnpqrstuvwxyz";

export function newCode(random: Uint8Array): string {
  const letters = [...random.slice(0, 10)].map((b) => CODE_LETTERS[b % CODE_LETTERS.length]).join("");
  return `${letters.slice(0, 5)}-${letters.slice(5, 10)}`;
}

// What a person types for a code: spaces dropped, lower case.
export function codeTyped(text: string): string {
  return text.replace(/\s+/g, "").toLowerCase();
}

export function withShare(v: SharingView, s: Share): SharingView {
  return { ...v, shares: [...v.shares.filter((x) => x.code !== s.code), s] };
}

export function withoutShare(v: SharingView, code: string): SharingView {
  return { ...v, shares: v.shares.filter((x) => x.code !== code) };
}

export function withView(v: SharingView, view: View): SharingView {
  return { ...v, views: [...v.views.filter((x) => x.code !== view.code), view] };
}

export function withoutView(v: SharingView, code: string): SharingView {
  return { ...v, views: v.views.filter((x) => x.code !== code) };
}

// The viewers of a share as the sharing side lists them: entries that are not whole are left out.
export function peersOf(raw: unknown): Viewer[] | null {
  if (!Array.isArray(raw)) return null;
  const viewers: Viewer[] = [];
  for (const e of raw) {
    if (!isObject(e) || typeof e.connection_id !== "string") continue;
    viewers.push({
      connectionId: e.connection_id,
      user: typeof e.user === "string" ? e.user : "",
      state: typeof e.state === "string" ? e.state : "",
      kind: typeof e.kind === "string" ? e.kind : null,
    });
  }
  return viewers;
}

export function withPeers(v: SharingView, code: string, viewers: readonly Viewer[] | null, error: Shown | null = null): SharingView {
  const share = v.shares.find((s) => s.code === code);
  if (!share) return v;
  return { ...v, shares: v.shares.map((s) => (s === share ? { ...s, viewers: viewers ?? s.viewers, peersError: error } : s)) };
}

export function withoutViewer(v: SharingView, code: string, connectionId: string): SharingView {
  const share = v.shares.find((s) => s.code === code);
  if (!share) return v;
  return withPeers(v, code, share.viewers.filter((x) => x.connectionId !== connectionId));
}

export function withStateEvent(v: SharingView, raw: unknown): SharingView {
  if (!isObject(raw) || typeof raw.code !== "string") return v;
  const code = raw.code;
  if (raw.role === "host") {
    // The change shows at once; the list itself is read again after it (a closed viewer leaves there).
    const share = v.shares.find((s) => s.code === code);
    if (!share || typeof raw.connectionId !== "string") return v;
    const id = raw.connectionId;
    const state = typeof raw.state === "string" ? raw.state : "";
    const kind = state === "connected" && typeof raw.kind === "string" ? raw.kind : null;
    const known = share.viewers.some((x) => x.connectionId === id);
    if (!known && state === "closed") return v;
    const user = typeof raw.user === "string" ? raw.user : "";
    const viewers = known
      ? share.viewers.map((x) => (x.connectionId === id ? { ...x, state, kind } : x))
      : [...share.viewers, { connectionId: id, user, state, kind }];
    return withPeers(v, code, viewers, share.peersError ?? null);
  }
  if (raw.role === "viewer") {
    const view = v.views.find((x) => x.code === code);
    if (!view) return v;
    const state = raw.state;
    if (state === "open") return withView(v, { ...view, state: "open", port: typeof raw.port === "number" ? raw.port : view.port, detail: null });
    if (state === "error" || state === "timeout") return withView(v, { ...view, state: "error", detail: typeof raw.error === "string" ? raw.error : String(state) });
    if (state === "closed") return withView(v, { ...view, state: "closed", detail: typeof raw.reason === "string" ? raw.reason : null });
    return v;
  }
  return v;
}
