// Sharing: this computer's shares (a site or a port of its network, reachable for the user's other
// devices under a code) with their viewers, and the shares of other devices opened here, as the
// "p2p:state" events tell them.

export type ShareKind = "http" | "tcp" | "udp";

export interface Viewer {
  readonly connectionId: string;
  readonly user: string;
  readonly state: string;
}

export interface Share {
  readonly code: string;
  readonly target: string;
  readonly kind: ShareKind;
  readonly viewers: readonly Viewer[];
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

// Connection states after which a viewer is gone.
const GONE = new Set(["closed", "failed", "disconnected", "bye", "gone"]);

export function withStateEvent(v: SharingView, raw: unknown): SharingView {
  if (!isObject(raw) || typeof raw.code !== "string") return v;
  const code = raw.code;
  if (raw.role === "host") {
    const share = v.shares.find((s) => s.code === code);
    if (!share || typeof raw.connectionId !== "string") return v;
    const state = typeof raw.state === "string" ? raw.state : "";
    const others = share.viewers.filter((x) => x.connectionId !== raw.connectionId);
    const viewers = GONE.has(state) ? others : [...others, { connectionId: raw.connectionId, user: typeof raw.user === "string" ? raw.user : "", state }];
    return withShare(v, { ...share, viewers });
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
