// This computer as its other devices see it: its name at the service, whether its capability record
// reached the service, its identity fingerprint, and a fresh check of what it can do.
import { useEffect, useState } from "preact/hooks";
import { call } from "../../core/bridge";
import { formatWhen } from "../../core/format";
import { t } from "../../core/i18n";
import { useStore } from "../../core/store";
import { ActionButton } from "../../ui/ActionButton";
import { ErrorNote } from "../../ui/ErrorNote";
import { shown } from "../../ui/shown";
import { useAction } from "../../ui/useAction";
import { capText, featureName } from "./describe";
import { devicesStore, loadDevices, loadFingerprints } from "./devices";
import { Fingerprint } from "./Fingerprint";
import { selfCaps, type Cap, type DeviceEntry, type PublishStatus } from "./model";
import { TEXTS } from "./texts";

function PublishLine({ publish }: { publish: PublishStatus | null }) {
  if (!publish) return null;
  switch (publish.state) {
    case "ok":
      return <p class="muted">{t(TEXTS.publishOk, publish.at ? formatWhen(new Date(publish.at).toISOString(), Date.now()) : "")}</p>;
    case "pending":
      return <p class="muted">{t(TEXTS.publishPending)}</p>;
    case "idle":
      return <p class="muted">{t(TEXTS.publishIdle)}</p>;
    case "error":
      return (
        <div class="publish-failed" role="alert">
          <p class="error-note">{t(TEXTS.publishFailed, publish.error ?? "")}</p>
          <p>{t(TEXTS.publishFailedHint)}</p>
          {publish.at && <p class="muted">{t(TEXTS.publishOk, formatWhen(new Date(publish.at).toISOString(), Date.now()))}</p>}
        </div>
      );
    default:
      return <p class="muted">{t(TEXTS.publishNever)}</p>;
  }
}

export function SelfCard({ self, publish, listed }: { self: DeviceEntry | null; publish: PublishStatus | null; listed: boolean }) {
  const prints = useStore(devicesStore, (s) => s.fingerprints);
  const printError = useStore(devicesStore, (s) => s.fingerprintError);
  useEffect(() => {
    if (self && prints === null) void loadFingerprints();
  }, [self?.deviceId]);
  const [caps, setCaps] = useState<ReturnType<typeof selfCaps> | null>(null);
  const read = useAction(async (signal) => setCaps(selfCaps(await call("link_caps_self", {}, { signal }))));
  useEffect(() => void read.run(), []);
  const recheck = useAction(async (signal) => {
    const record = (await call("link_caps_recheck", {}, { signal })) as { features?: Record<string, Cap> };
    setCaps(selfCaps(record));
    const states = Object.values(record.features ?? {});
    // The publisher sends the new record by itself; the list is read again to show where it stands.
    void loadDevices().catch(() => {});
    return { ready: states.filter((c) => c.state === "supported").length, not: states.filter((c) => c.state !== "supported").length };
  });
  const checked = recheck.state === "done" ? (recheck.result as { ready: number; not: number }) : null;
  return (
    <section class="card self-card" aria-labelledby="self-title">
      <h2 id="self-title">{t(TEXTS.thisComputer)}</h2>
      {self ? <p class="self-name"><bdi>{shown(self.name || `#${self.deviceId}`, 120)}</bdi></p> : listed && <p class="muted">{t(TEXTS.thisNotListed)}</p>}
      <PublishLine publish={publish} />
      {self && <Fingerprint value={prints ? prints[String(self.deviceId)] ?? "" : null} error={printError} />}
      <div class="row">
        <ActionButton action={recheck} label={t(TEXTS.recheck)} pendingLabel={t(TEXTS.rechecking)} />
        {checked && <span role="status">{t(TEXTS.rechecked, checked.ready, checked.not)}</span>}
      </div>
      <section class="self-caps" aria-labelledby="self-caps-title">
        <h3 id="self-caps-title">{t(TEXTS.selfCaps)}</h3>
        <ErrorNote id="self-caps-error" error={read.error} />
        {caps && caps.length === 0 && <p class="muted">{t(TEXTS.selfCapsNone)}</p>}
        {caps && caps.length > 0 && (
          <ul class="plain-list" aria-label={t(TEXTS.selfCaps)}>
            {caps.map(({ feature, cap }) => (
              <li key={feature} data-state={cap.state}>
                <span class="self-cap-name">{featureName(feature)}</span>: <span class={cap.state === "supported" ? "good" : "warning"}>{capText(cap)}</span>
              </li>
            ))}
          </ul>
        )}
      </section>
    </section>
  );
}
