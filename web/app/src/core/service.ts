import { WaitCancelled } from "./bridge";

// Requests of the page's own to the online service (sign-in), as the content policy allows: https on the
// service's own hosts only. Every failure is a value: the service's error code when it sent one, else
// "offline" (no answer), "timeout" or "bad_answer" (an answer that is no JSON object, or one cut off).

export interface ServiceAnswer {
  readonly status: number;
  readonly body: Record<string, unknown>;
}

export class ServiceError extends Error {
  readonly code: string;
  readonly status: number;
  readonly retryAfter: number | null;
  constructor(code: string, status: number, message?: string, retryAfter: number | null = null) {
    super(message ?? code);
    this.name = "ServiceError";
    this.code = code;
    this.status = status;
    this.retryAfter = retryAfter;
  }
}

export const SERVICE_TIMEOUT_MS = 20000;
// The most of an answer's body that is read: the service's answers here are small JSON objects (a refusal's
// message of a megabyte included); a larger body is given up as one that cannot be read, not kept whole.
export const SERVICE_MAX_ANSWER_BYTES = 4 * 1024 * 1024;

// The body as text (UTF-8, as Response.text() reads it), or null once it passes `max` bytes: nothing more
// of it is kept, and the caller ends the request.
async function cappedText(response: Response, max: number): Promise<string | null> {
  if (!response.body) return "";
  const reader = response.body.getReader();
  const pieces: Uint8Array[] = [];
  let size = 0;
  for (;;) {
    const { done, value } = await reader.read();
    if (done) break;
    size += value.byteLength;
    if (size > max) {
      await reader.cancel().catch(() => {});
      return null;
    }
    pieces.push(value);
  }
  const whole = new Uint8Array(size);
  let at = 0;
  for (const piece of pieces) {
    whole.set(piece, at);
    at += piece.byteLength;
  }
  return new TextDecoder().decode(whole);
}

export interface ServiceRequest {
  method: "GET" | "POST";
  token?: string | null;
  body?: unknown;
  signal?: AbortSignal;
}

export async function serviceRequest(base: string, path: string, request: ServiceRequest): Promise<ServiceAnswer> {
  const controller = new AbortController();
  const timer = setTimeout(() => controller.abort(), SERVICE_TIMEOUT_MS);
  const outer = request.signal;
  const forward = () => controller.abort();
  outer?.addEventListener("abort", forward, { once: true });
  const headers: Record<string, string> = { Accept: "application/json" };
  if (request.body !== undefined) headers["Content-Type"] = "application/json";
  if (request.token) headers.Authorization = `Bearer ${request.token}`;
  // A failure of the request: the person's cancel, the time limit (no whole answer, so no status), or
  // `code`, what the request met.
  const failure = (e: unknown, code: string, status: number): Error => {
    if (outer?.aborted) return new WaitCancelled(path);
    const detail = e instanceof Error ? e.message : String(e);
    return controller.signal.aborted ? new ServiceError("timeout", 0, detail) : new ServiceError(code, status, detail);
  };
  let response: Response;
  let text: string;
  // The time limit and the cancel hold until the whole answer is in: a service that sends the head of
  // its answer and then stalls in the body is given up as one that never answers.
  try {
    try {
      response = await fetch(base + path, {
        method: request.method,
        headers,
        body: request.body === undefined ? undefined : JSON.stringify(request.body),
        credentials: "omit",
        cache: "no-store",
        redirect: "error",
        signal: controller.signal,
      });
    } catch (e) {
      throw failure(e, "offline", 0);
    }
    let read: string | null;
    try {
      read = await cappedText(response, SERVICE_MAX_ANSWER_BYTES);
    } catch (e) {
      throw failure(e, "bad_answer", response.status);
    }
    if (read === null) {
      controller.abort();  // the rest of the answer is not read
      throw new ServiceError("bad_answer", response.status, "Hizmetin yanıtı 4 MiB'tan büyük.");
    }
    text = read;
  } finally {
    clearTimeout(timer);
    outer?.removeEventListener("abort", forward);
  }
  let body: unknown = {};
  if (text !== "") {
    try {
      body = JSON.parse(text);
    } catch {
      throw new ServiceError("bad_answer", response.status, text.slice(0, 200));
    }
  }
  if (!body || typeof body !== "object" || Array.isArray(body)) throw new ServiceError("bad_answer", response.status);
  const record = body as Record<string, unknown>;
  if (!response.ok) {
    const code = typeof record.error === "string" ? record.error : `http_${response.status}`;
    const message = typeof record.message === "string" ? record.message : code;
    const after = Number(response.headers.get("Retry-After"));
    throw new ServiceError(code, response.status, message, Number.isFinite(after) && after > 0 ? after : null);
  }
  return { status: response.status, body: record };
}
