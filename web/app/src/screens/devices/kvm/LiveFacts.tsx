// What the controller told of the sharing as it happened: the device's control through its picture
// (waiting, active with its input, off and why), its latest latency, and the session's last clipboard
// handover, each with when; only what the events carry.
import { formatWhen } from "../../../core/format";
import { t } from "../../../core/i18n";
import { useStore } from "../../../core/store";
import { useNow } from "../../../ui/useNow";
import { reasonText } from "../describe";
import { kvmLiveStore, type KvmClip, type KvmViewMode } from "./kvm";
import { CLIP_WHY, KVM } from "./texts";

function viewText(v: KvmViewMode): string {
  if (v.state === "pending") return t(KVM.viewPending);
  if (v.state === "active") return t(KVM.viewActive, v.input === "capture" ? t(KVM.viewCapture) : v.input === "dom" ? t(KVM.viewDom) : v.input ?? "?");
  return v.reason ? t(KVM.viewOffWhy, reasonText({ code: v.reason, params: {} })) : t(KVM.viewOff);
}

function clipText(c: KvmClip): string {
  const why = c.reason ? (Object.hasOwn(CLIP_WHY, c.reason) ? t(CLIP_WHY[c.reason]) : c.reason) : null;
  if (c.direction === "out") return c.ok ? t(KVM.clipOutOk) : why ? t(KVM.clipOutFailed, why) : t(KVM.clipOutRefused);
  return c.ok ? t(KVM.clipInOk) : t(KVM.clipInFailed, why ?? "?");
}

export function LiveFacts({ deviceId }: { deviceId: number }) {
  const view = useStore(kvmLiveStore, (s) => s.viewMode[String(deviceId)] ?? null);
  const latency = useStore(kvmLiveStore, (s) => s.latency[String(deviceId)] ?? null);
  const clip = useStore(kvmLiveStore, (s) => s.clip);
  const now = useNow(30_000);
  if (!view && !latency && !clip) return null;
  return (
    <dl class="facts kvm-live">
      {view && (
        <>
          <dt>{t(KVM.viewMode)}</dt>
          <dd data-state={view.state} class={view.state === "off" && view.reason ? "warning" : undefined}>
            {viewText(view)}
          </dd>
        </>
      )}
      {latency && (
        <>
          <dt>{t(KVM.latency)}</dt>
          <dd>{t(KVM.latencyMs, latency.ms, formatWhen(new Date(latency.at).toISOString(), now))}</dd>
        </>
      )}
      {clip && (
        <>
          <dt>{t(KVM.clipLast)}</dt>
          <dd class={clip.ok ? undefined : "warning"}>{t(KVM.clipWhen, clipText(clip), formatWhen(new Date(clip.at).toISOString(), now))}</dd>
        </>
      )}
    </dl>
  );
}
