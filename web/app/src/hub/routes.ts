// Which command takes each event the service pushes over the hub. Link events keep their order (a
// session's request, acceptance and signals build on one another), as do the KVM's; a remote program
// command or an assistant job runs as long as it takes, beside the others.
import type { CommandArgs } from "@velorn/commands";

type Routed =
  | "link_signal_in"
  | "kvm_signal_in"
  | "program_remote_command"
  | "program_app_data_changed"
  | "grants_hub_in"
  | "clip_received"
  | "p2p_signal_in"
  | "agent_run_job";

export type Route = { [K in Routed]: { command: K; args: CommandArgs[K]; ordered: boolean } }[Routed];

// The link's hub events, handed on whole as {event, payload}.
export const LINK_EVENTS: ReadonlySet<string> = new Set([
  "LinkSessionRequest",
  "LinkSessionAccepted",
  "LinkSessionEnded",
  "LinkSignal",
  "LinkSignalFailed",
  "LinkChannelRequest",
  "LinkCapsNudge",
  "LinkUnattendedRevoked",
  "LinkUnattendedConnected",
]);

function isRecord(v: unknown): v is Record<string, unknown> {
  return typeof v === "object" && v !== null && !Array.isArray(v);
}

function p2pArgs(payload: unknown): CommandArgs["p2p_signal_in"] | null {
  if (!isRecord(payload) || typeof payload.code !== "string") return null;
  const args: CommandArgs["p2p_signal_in"] = { code: payload.code, payload: payload.payload ?? null };
  if (typeof payload.from === "string") args.from = payload.from;
  if (typeof payload.fromUser === "string") args.fromUser = payload.fromUser;
  return args;
}

// The command an event goes to, or null for an event this window does not take (or one whose payload
// cannot be what its name says).
export function routeOf(event: string, payload: unknown): Route | null {
  if (LINK_EVENTS.has(event)) return { command: "link_signal_in", args: { msg: { event, payload } }, ordered: true };
  if (event.startsWith("Kvm")) return { command: "kvm_signal_in", args: { kind: event, payload }, ordered: true };
  switch (event) {
    case "program-remote:command":
      return isRecord(payload) ? { command: "program_remote_command", args: { cmd: payload }, ordered: false } : null;
    case "program-remote:app-data":
      return isRecord(payload) ? { command: "program_app_data_changed", args: { ev: payload }, ordered: false } : null;
    case "GrantsChanged":
      return { command: "grants_hub_in", args: {}, ordered: false };
    case "ClipItem":
      return isRecord(payload) ? { command: "clip_received", args: { item: payload }, ordered: true } : null;
    case "P2pSignal": {
      const args = p2pArgs(payload);
      return args ? { command: "p2p_signal_in", args, ordered: true } : null;
    }
    case "AgentJob":
      return isRecord(payload) ? { command: "agent_run_job", args: { job: payload }, ordered: false } : null;
    default:
      return null;
  }
}
