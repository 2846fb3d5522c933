// The hub's messages, as the service sends them, read strictly: anything else is no message.
export type ServerMessage =
  | { type: "welcome"; deviceId: number; after: number; epoch: string }
  | { type: "event"; seq: number; event: string; payload: unknown }
  | { type: "pong" };

function isSeq(v: unknown): v is number {
  return typeof v === "number" && Number.isSafeInteger(v) && v >= 0;
}

export function readServerMessage(text: unknown): ServerMessage | null {
  if (typeof text !== "string") return null;
  let body: unknown;
  try {
    body = JSON.parse(text);
  } catch {
    return null;
  }
  if (typeof body !== "object" || body === null || Array.isArray(body)) return null;
  const m = body as Record<string, unknown>;
  switch (m.type) {
    case "welcome":
      return Number.isSafeInteger(m.deviceId) && isSeq(m.after)
        ? { type: "welcome", deviceId: m.deviceId as number, after: m.after, epoch: typeof m.epoch === "string" ? m.epoch : "" }
        : null;
    case "event":
      return isSeq(m.seq) && m.seq > 0 && typeof m.event === "string" && m.event !== ""
        ? { type: "event", seq: m.seq, event: m.event, payload: m.payload ?? null }
        : null;
    case "pong":
      return { type: "pong" };
    default:
      return null;
  }
}

// The service's close codes the client tells apart.
export const CLOSE_UNAUTHORIZED = 4401;
export const CLOSE_BAD_HELLO = 4400;
export const CLOSE_REPLACED = 4409;

export interface Credential {
  readonly deviceId: number;
  readonly credential: string;
  readonly kind: "ticket" | "legacy";
}

export function readCredential(v: unknown): Credential | null {
  if (typeof v !== "object" || v === null) return null;
  const c = v as Record<string, unknown>;
  if (!Number.isSafeInteger(c.deviceId) || typeof c.credential !== "string" || c.credential === "") return null;
  if (c.kind !== "ticket" && c.kind !== "legacy") return null;
  return { deviceId: c.deviceId as number, credential: c.credential, kind: c.kind };
}

// The hub's address: the service's own host, over wss.
export function hubUrl(serviceUrl: string): string | null {
  let url: URL;
  try {
    url = new URL(serviceUrl);
  } catch {
    return null;
  }
  if (url.protocol !== "https:") return null;
  return `wss://${url.host}/api/hub`;
}
