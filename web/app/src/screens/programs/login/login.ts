// Programs' sign-in requests: kept from the back end's events from the start, and taken over from the
// back end's own question only while the Programs screen shows them (else the back end asks in a window
// of its own, so the person always sees the question).
import { call, on } from "../../../core/bridge";
import { Store } from "../../../core/store";
import {
  initialLogin,
  requestOf,
  withAnswered,
  withAuto,
  withDone,
  withoutEntry,
  withPending,
  withRequest,
  type LoginAnswer,
  type LoginView,
} from "./model";

export const loginStore = new Store<LoginView>(initialLogin);

let showing = 0;

export function startLogin(): void {
  on("program-login:request", (p) => {
    const r = requestOf(p);
    if (!r) return;
    loginStore.set((v) => withRequest(v, r));
    if (showing > 0) void call("program_login_ack", { id: r.id }).catch(() => undefined);
  });
  on("program-login:done", (p) => loginStore.set((v) => withDone(v, p)));
  on("program-login:auto", (p) => loginStore.set((v) => withAuto(v, p)));
}

// The screen shows the requests from now on: the pending ones are listed (which takes them over).
export async function showLogin(): Promise<void> {
  showing++;
  const pending = await call("program_login_pending", {});
  loginStore.set((v) => withPending(v, pending));
}

export function hideLogin(): void {
  showing = Math.max(0, showing - 1);
}

export async function answerLogin(id: string, answer: LoginAnswer | { approve: false }, signal: AbortSignal): Promise<void> {
  await call("program_login_answer", { id, answer }, { signal });
  loginStore.set((v) => withAnswered(v, id, answer.approve ? "approved" : "denied"));
}

export function dismissLogin(id: string): void {
  loginStore.set((v) => withoutEntry(v, id));
}
