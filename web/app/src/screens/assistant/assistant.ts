// The assistant's jobs: the open consent questions (security_confirm_pending, then "security:confirm"
// and "security:confirm-closed") and the jobs' states ("agent:job"). The answer to a question is given
// in its own system dialog, never from this page.
import { call, on } from "../../core/bridge";
import { Store } from "../../core/store";
import { initialAssistant, withJobEvent, withoutPending, withPending, withPendingList, type AssistantView } from "./model";

export const assistantStore = new Store<AssistantView>(initialAssistant);

export async function loadPending(): Promise<void> {
  const list = await call("security_confirm_pending", {});
  assistantStore.set((v) => withPendingList(v, list));
}

export function startAssistant(): void {
  on("security:confirm", (p) => assistantStore.set((v) => withPending(v, p)));
  on("security:confirm-closed", (id) => assistantStore.set((v) => withoutPending(v, id)));
  on("agent:job", (p) => assistantStore.set((v) => withJobEvent(v, p, Date.now())));
  void loadPending().catch(() => {});
}
