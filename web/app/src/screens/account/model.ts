// The account's pure parts: this computer's fingerprint as it is shown, the device records the service
// finds for it, what a refused key renewal asks of the person, and what an answer to the session check
// says of the session.

// The fingerprint in groups of four, so that a person can read it out and compare it on the service's
// list of devices; what is not the expected hexadecimal text is shown as it came.
export function fingerprintShown(fp: string): string {
  if (!/^[0-9a-f]+$/i.test(fp)) return fp;
  return fp.match(/.{1,4}/g)?.join(" ") ?? fp;
}

export interface FoundRecord {
  readonly id: number;
  readonly name: string | null;
  readonly slug: string | null;
}

// The service's answer to the look-up by fingerprint: its `devices`, each with an integer id; others
// are left out, and a second entry of one id too.
export function recordsOf(answer: unknown): FoundRecord[] {
  const list = answer && typeof answer === "object" && !Array.isArray(answer) ? (answer as { devices?: unknown }).devices : answer;
  if (!Array.isArray(list)) return [];
  const out: FoundRecord[] = [];
  const seen = new Set<number>();
  for (const d of list) {
    if (!d || typeof d !== "object") continue;
    const r = d as Record<string, unknown>;
    if (!Number.isSafeInteger(r.id) || seen.has(r.id as number)) continue;
    seen.add(r.id as number);
    out.push({ id: r.id as number, name: typeof r.name === "string" && r.name ? r.name : null, slug: typeof r.slug === "string" && r.slug ? r.slug : null });
  }
  return out;
}

// A renewal the service refused for the e-mail code: the code field is shown (again) and the person's
// typed code kept. `null`: the refusal was for another reason.
export type CodeAsk = "required" | "invalid" | null;

export function codeAskOf(code: string | null): CodeAsk {
  if (code === "email_code_required") return "required";
  if (code === "invalid_email_code") return "invalid";
  return null;
}

// What the service's answer to the session check (its status; 0 when no whole answer came) says: the
// session is over ("ended": a 401, or a 400, the service's answer to a token it cannot read, as the
// check sends nothing but the token), a refusal of another kind, shown as it is ("failed": asking again
// would not change it), or nothing to go by ("unanswered": no answer, or the service is in trouble and
// may answer later).
export type SessionCheck = "ended" | "unanswered" | "failed";

export function sessionCheckOf(status: number): SessionCheck {
  if (status === 401 || status === 400) return "ended";
  if (status > 400 && status < 500 && status !== 408 && status !== 429) return "failed";
  return "unanswered";
}
