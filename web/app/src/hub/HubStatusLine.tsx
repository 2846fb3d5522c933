// Where a person sees whether this computer hears the service: connected, or reconnecting and why.
import { t } from "../core/i18n";
import { useStore } from "../core/store";
import { hubStore } from "./hub";
import { REASONS, TEXTS } from "./texts";

export function HubStatusLine() {
  const s = useStore(hubStore, (v) => v);
  let text: string;
  if (s.phase === "connected") text = t(TEXTS.connected);
  else if (s.phase === "connecting") text = t(TEXTS.connecting);
  else if (s.phase === "reconnecting")
    text = t(TEXTS.reconnecting, t(REASONS[s.reason ?? "offline"]), Math.max(1, Math.round((s.retryInMs ?? 0) / 1000)));
  else text = t(TEXTS.off);
  return (
    <span class={`hub-status hub-${s.phase}`} role="status" title={s.detail ?? undefined}>
      {text}
    </span>
  );
}
