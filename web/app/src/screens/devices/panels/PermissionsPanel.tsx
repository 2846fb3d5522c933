// What the device may do here (each grant a switch; turning one on is confirmed in a system dialog,
// and the switch shows what the system holds), the ports it may tunnel to, what it allows this
// computer, this computer's own use of it, its audit log, and forgetting it.
import { useState } from "preact/hooks";
import { call } from "../../../core/bridge";
import { t } from "../../../core/i18n";
import { useStore } from "../../../core/store";
import { ActionButton } from "../../../ui/ActionButton";
import { ActionSwitch } from "../../../ui/ActionSwitch";
import { ConfirmDialog } from "../../../ui/ConfirmDialog";
import { ErrorNote } from "../../../ui/ErrorNote";
import { useId } from "../../../ui/ids";
import { shown } from "../../../ui/shown";
import { SubmitButton } from "../../../ui/SubmitButton";
import { useAction } from "../../../ui/useAction";
import { AuditPanel } from "../AuditPanel";
import { devicesStore, loadDevices, loadStatus, setGrants } from "../devices";
import { portOf, USAGE_KEYS, type UsageKey } from "../model";
import { useDevice } from "../page/useDevice";
import type { DeviceRef } from "../tabs";
import { GRANT, GRANT_SHORT, SERVER_SYNC, TEXTS, USAGE } from "../texts";
import { PERM } from "./texts";

function GrantSwitch({ deviceId, feature, on, offerable, peer }: { deviceId: number; feature: string; on: boolean; offerable: boolean; peer: string }) {
  const set = useAction<[boolean]>(async (signal, want) => setGrants(await call("grant_set", { deviceId, feature, on: want }, { signal })));
  const label = `${t(GRANT[feature] ?? { tr: feature, en: feature })}`;
  return <ActionSwitch action={set} on={on} label={t(PERM.grantLabel, peer, label)} pendingNote={t(TEXTS.askedNative)} disabledWhy={offerable || on ? null : t(TEXTS.notOfferable)} />;
}

function UsageSwitch({ deviceId, k, on }: { deviceId: number; k: UsageKey; on: boolean }) {
  const set = useAction<[boolean]>(async (signal, want) => setGrants(await call("usage_set", { deviceId, key: k, on: want }, { signal })));
  return <ActionSwitch action={set} on={on} label={t(USAGE[k])} />;
}

function TunnelPorts({ deviceId, ports }: { deviceId: number; ports: readonly number[] }) {
  const [text, setText] = useState(ports.join(", "));
  const [bad, setBad] = useState(false);
  const id = useId("grant-ports");
  const save = useAction(async (signal) => {
    const list = text.split(/[\s,]+/).filter(Boolean).map((p) => portOf(p, false) as number);
    setGrants(await call("grant_tunnel", { deviceId, ports: list }, { signal }));
  });
  return (
    <form
      class="inline-form"
      noValidate
      onSubmit={(e) => {
        e.preventDefault();
        const parts = text.split(/[\s,]+/).filter(Boolean);
        const wrong = parts.some((p) => portOf(p, false) === null);
        setBad(wrong);
        if (!wrong) void save.run();
      }}
    >
      <label for={id}>{t(PERM.ports)}</label>
      <input id={id} value={text} aria-invalid={bad ? "true" : undefined} onInput={(e) => setText((e.target as HTMLInputElement).value)} />
      <SubmitButton action={save} label={t(TEXTS.save)} pendingLabel={t(TEXTS.save)} />
      {bad && <p class="error-note" role="alert">{t(TEXTS.portBad)}</p>}
      <ErrorNote id={`${id}-err`} error={save.error} />
    </form>
  );
}

export function PermissionsPanel({ device }: { device: DeviceRef }) {
  const deviceId = Number(device.id);
  const facts = useDevice(deviceId);
  const grants = useStore(devicesStore, (s) => s.grants);
  const [asking, setAsking] = useState(false);
  const peer = shown(device.name, 60);
  const regrant = useAction(async (signal) => setGrants(await call("grant_regrant", { deviceId }, { signal })));
  const forget = useAction(async (signal) => {
    await call("link_device_forget", { deviceId }, { signal });
    await Promise.allSettled([loadStatus(), loadDevices()]);
  });
  const mine = facts.mine;
  const features = Object.keys(GRANT);
  const offerable = new Set(grants?.offerable ?? features);
  const toMe = facts.granted;
  return (
    <section class="permissions" aria-labelledby={`perm-${device.id}`}>
      <h2 id={`perm-${device.id}`}>{t(TEXTS.permissions)}</h2>
      <p class="muted">{t(TEXTS.permissionsAbout, peer)}</p>
      {mine?.keyChanged && (
        <div class="warning-box" role="alert">
          <p>{t(TEXTS.keyChanged, peer)}</p>
          <ActionButton action={regrant} label={t(TEXTS.repin)} name={t(TEXTS.repinName, peer)} />
        </div>
      )}
      {grants && (
        <fieldset class="grant-switches">
          <legend>{t(PERM.mayDo, peer)}</legend>
          {features.map((f) => (
            <GrantSwitch key={f} deviceId={deviceId} feature={f} on={!!mine?.features.includes(f)} offerable={offerable.has(f)} peer={peer} />
          ))}
          {mine?.features.includes("tunnel") && <TunnelPorts deviceId={deviceId} ports={mine.tunnelPorts ?? []} />}
        </fieldset>
      )}
      {grants && (
        <p class="muted" role="status">
          {t(SERVER_SYNC[grants.server === "ok" || grants.server === "missing" ? grants.server : "unknown"])}
        </p>
      )}
      <h3>{t(PERM.fromIt)}</h3>
      {toMe && toMe.stale ? (
        <p class="warning">{t(TEXTS.staleToMe, peer)}</p>
      ) : toMe && toMe.features.length > 0 ? (
        <p>{t(TEXTS.toMe, peer, toMe.features.map((f) => t(GRANT_SHORT[f] ?? { tr: f, en: f })).join(", "))}</p>
      ) : (
        <p class="muted">{t(TEXTS.toMeNone, peer)}</p>
      )}
      <fieldset class="usage-switches">
        <legend>{t(TEXTS.usage)}</legend>
        <p class="muted">{t(TEXTS.usageAbout)}</p>
        {USAGE_KEYS.map((k) => (
          <UsageSwitch key={k} deviceId={deviceId} k={k} on={facts.usage[k]} />
        ))}
      </fieldset>
      <AuditPanel deviceId={deviceId} />
      <section class="danger-zone" aria-labelledby={`danger-${device.id}`}>
        <h3 id={`danger-${device.id}`}>{t(TEXTS.danger)}</h3>
        <span class="action">
          <button type="button" class="btn btn-danger" onClick={() => setAsking(true)} aria-label={t(TEXTS.forgetName, peer)} disabled={forget.state === "pending"}>
            {t(TEXTS.forget)}
          </button>
          <ErrorNote id={`forget-${device.id}-err`} error={forget.error} />
          {forget.state === "done" && <span role="status">{t(TEXTS.forgotten, peer)}</span>}
        </span>
        <ConfirmDialog
          open={asking}
          title={t(TEXTS.forgetTitle, peer)}
          confirmLabel={t(TEXTS.forget)}
          danger
          onCancel={() => setAsking(false)}
          onConfirm={() => {
            setAsking(false);
            void forget.run();
          }}
        >
          <p>{t(TEXTS.forgetBody, peer)}</p>
        </ConfirmDialog>
      </section>
    </section>
  );
}
