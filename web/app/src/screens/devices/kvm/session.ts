// The session bar's reading of the controller's status: who holds the keyboard and mouse now, and for
// each session what the person can do from here (move control into it, or take input back).
import type { KvmSession, KvmStatus } from "./kvm";

export type Holder = { readonly kind: "here" } | { readonly kind: "peer"; readonly deviceId: number; readonly name: string } | { readonly kind: "controlled"; readonly deviceId: number; readonly name: string };

export type SessionMove = "enter" | "inside" | "wait" | "none";

export interface SessionLine {
  readonly session: KvmSession;
  readonly move: SessionMove;
}

interface Peer {
  readonly deviceId?: unknown;
  readonly name?: unknown;
}

function peerOf(status: KvmStatus, role: KvmSession["role"]): { deviceId: number; name: string } | null {
  const p = (status as unknown as { peer?: Peer | null }).peer;
  if (p && typeof p.deviceId === "number") return { deviceId: p.deviceId, name: typeof p.name === "string" ? p.name : "" };
  const s = status.sessions.find((x) => x.role === role && x.state === (role === "controller" ? "remote" : "controlled"));
  return s ? { deviceId: s.deviceId, name: s.name } : null;
}

// Where the input is: on this computer, in a device this one drives, or with a device that drives this one.
export function holderOf(status: KvmStatus): Holder {
  if (status.state === "remote") {
    const p = peerOf(status, "controller");
    if (p) return { kind: "peer", ...p };
  }
  if (status.state === "controlled") {
    const p = peerOf(status, "target");
    if (p) return { kind: "controlled", ...p };
  }
  return { kind: "here" };
}

// A session this computer drives can take the input when it is up ("ready"); one that holds it already
// says so; one still being set up waits. A session in which the peer drives this computer is not moved
// from here.
export function sessionLines(status: KvmStatus): SessionLine[] {
  return status.sessions.map((session) => {
    if (session.role !== "controller") return { session, move: "none" as const };
    if (session.state === "remote") return { session, move: "inside" as const };
    if (session.state === "ready") return { session, move: status.state === "controlled" ? ("none" as const) : ("enter" as const) };
    return { session, move: "wait" as const };
  });
}
