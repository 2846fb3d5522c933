// Pure readings for the Settings screen: this device's settings document as the service answers it
// (status and body), and the limit of extension backgrounds as the person types it.

// The answer of device_settings_get/patch with v2: the service's status and its body, whatever the
// status. A 2xx with an object is the document; anything else is a failure with the service's own
// words (its "message" or "error"), else the status.
export type DeviceSettings =
  | { readonly ok: true; readonly doc: Readonly<Record<string, unknown>> }
  | { readonly ok: false; readonly status: number; readonly message: string };

export function deviceSettingsOf(answer: unknown): DeviceSettings {
  const a = answer && typeof answer === "object" && !Array.isArray(answer) ? (answer as Record<string, unknown>) : null;
  const status = a && typeof a.status === "number" && Number.isInteger(a.status) ? a.status : 0;
  const body = a?.body;
  const o = body && typeof body === "object" && !Array.isArray(body) ? (body as Record<string, unknown>) : null;
  if (status >= 200 && status < 300) {
    if (o) return { ok: true, doc: o };
    // A 204 or an empty body: no settings held yet.
    if (body === null || body === undefined) return { ok: true, doc: {} };
    return { ok: false, status, message: "bad_answer" };
  }
  const said = o ? (typeof o.message === "string" && o.message ? o.message : typeof o.error === "string" && o.error ? o.error : null) : null;
  return { ok: false, status, message: said ?? `HTTP ${status}` };
}

// The members this screen shows with controls of their own; the others are listed as they are.
export interface KnownSettings {
  readonly downloadDir: string | null;
  readonly askEveryTime: boolean;
  readonly others: readonly [string, string][];
}

export function knownSettings(doc: Readonly<Record<string, unknown>>): KnownSettings {
  const others: [string, string][] = [];
  for (const [k, v] of Object.entries(doc)) {
    if (k === "downloadDir" || k === "askEveryTime") continue;
    others.push([k, typeof v === "string" ? v : JSON.stringify(v)]);
  }
  return {
    downloadDir: typeof doc.downloadDir === "string" && doc.downloadDir ? doc.downloadDir : null,
    askEveryTime: doc.askEveryTime === true,
    others,
  };
}

// The limit of extension backgrounds: a whole number from 1 to 50 (the back end's own bounds), or null
// for what is not one.
export const BG_MAX_DEFAULT = 20;

export function bgMaxOf(text: string): number | null {
  const s = text.trim();
  if (!/^\d{1,3}$/.test(s)) return null;
  const n = Number(s);
  return n >= 1 && n <= 50 ? n : null;
}

// A folder path as the person typed it, for the download folder: absolute, no empty text.
export function folderOf(text: string): string | null {
  const s = text.trim();
  return s.startsWith("/") ? s : null;
}
