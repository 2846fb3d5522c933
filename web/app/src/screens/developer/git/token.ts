// The signed-in user's token, read from the secret store for one git command and never kept by the page.
import { call, CommandError } from "../../../core/bridge";
import { t } from "../../../core/i18n";
import { TEXTS } from "./texts";

export class NotSignedIn extends Error {
  constructor() {
    super(t(TEXTS.notSignedIn));
  }
}

export async function userToken(signal: AbortSignal): Promise<string> {
  const a = (await call("auth_token_get", {}, { signal })) as { available?: boolean; token?: string | null };
  if (!a?.available || !a.token) throw new NotSignedIn();
  return a.token;
}

// The answer of an operation that git_cancel ended.
export function isCanceled(e: unknown): boolean {
  return e instanceof CommandError && !!e.detail && typeof e.detail === "object" && (e.detail as { code?: unknown }).code === "canceled";
}
