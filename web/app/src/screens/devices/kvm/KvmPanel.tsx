// Keyboard and mouse sharing with the device: the session (start, its state, why the last attempt failed,
// end, the shortcut that takes input back and the emergency stop), the layout editor, and the settings
// with the hotkeys, whose refusals show with the system's code next to the form.
import { useEffect, useState } from "preact/hooks";
import { call } from "../../../core/bridge";
import { t } from "../../../core/i18n";
import { useStore } from "../../../core/store";
import { ActionButton } from "../../../ui/ActionButton";
import { ActionSwitch } from "../../../ui/ActionSwitch";
import { ErrorNote } from "../../../ui/ErrorNote";
import { useId } from "../../../ui/ids";
import { shown } from "../../../ui/shown";
import { SubmitButton } from "../../../ui/SubmitButton";
import { useAction } from "../../../ui/useAction";
import type { DeviceRef } from "../tabs";
import { kvmStore, loadKvmDevices, loadKvmStatus, loadLayout, loadSettings, setSettings, setStatus, startKvm, type KvmSettings } from "./kvm";
import { FailureNote } from "./FailureNote";
import { LayoutEditor } from "./LayoutEditor";
import { LiveFacts } from "./LiveFacts";
import { SessionBar } from "./SessionBar";
import { KVM, KVM_STATE } from "./texts";

function word(key: string): string {
  return KVM_STATE[key] ? t(KVM_STATE[key]) : key;
}

function Session({ deviceId, peer }: { deviceId: number; peer: string }) {
  const status = useStore(kvmStore, (s) => s.status);
  const device = useStore(kvmStore, (s) => s.devices?.find((d) => d.deviceId === deviceId) ?? null);
  const settings = useStore(kvmStore, (s) => s.settings);
  const start = useAction(async (signal) => setStatus(await call("kvm_connect", { deviceId }, { signal })));
  const end = useAction(async (signal) => {
    setStatus(await call("kvm_disconnect", { deviceId }, { signal }));
    await loadKvmStatus();
  });
  const session = status?.sessions.find((s) => s.deviceId === deviceId) ?? null;
  const why = device?.keyChanged ? t(KVM.keyChanged, peer) : device && !device.inputGranted ? t(KVM.noInputGrant, peer) : null;
  return (
    <section class="kvm-session" aria-labelledby="kvm-session-title">
      <h3 id="kvm-session-title">{t(KVM.session)}</h3>
      <p role="status" data-state={session?.state ?? status?.state ?? "off"}>
        {t(KVM.sessionState, session ? `${word(session.state)}${session.via ? ` · ${session.via}` : ""}${session.rttMs !== null ? ` · ${session.rttMs} ms` : ""}` : word(status?.state ?? "off"))}
      </p>
      <div class="row">
        {session ? (
          <ActionButton action={end} label={t(KVM.endSession)} name={t(KVM.endSessionName, peer)} />
        ) : (
          <ActionButton action={start} label={t(KVM.startSession, peer)} pendingLabel={t(KVM.starting)} kind="primary" disabledWhy={why} />
        )}
      </div>
      {settings && <p class="muted">{t(KVM.backKey, settings.hotkeys.back)}</p>}
      {status && <p class="muted">{t(KVM.emergencyKeys, status.emergencyKeys)}</p>}
      <LiveFacts deviceId={deviceId} />
      <FailureNote deviceId={deviceId} peer={peer} />
    </section>
  );
}

function SettingsForm({ settings, deviceId, peer }: { settings: KvmSettings; deviceId: number; peer: string }) {
  const [draft, setDraft] = useState(settings);
  const [delay, setDelay] = useState(String(settings.edgeDelayMs));
  const [back, setBack] = useState(settings.hotkeys.back);
  const [mine, setMine] = useState(settings.hotkeys.devices[String(deviceId)] ?? "");
  const [order, setOrder] = useState(settings.hotkeys.order);
  const [bad, setBad] = useState(false);
  const ids = { delay: useId("kvm-delay"), back: useId("kvm-back"), mine: useId("kvm-mine"), order: useId("kvm-order"), mode: useId("kvm-mode"), err: useId("kvm-err") };
  const enable = useAction<[boolean]>(async (signal, on) => {
    setStatus(await call("kvm_enable", { on }, { signal }));
    await loadSettings();
  });
  const apply = useAction(async (signal) => {
    const devices: Record<string, string> = { ...settings.hotkeys.devices };
    if (mine.trim()) devices[String(deviceId)] = mine.trim();
    else delete devices[String(deviceId)];
    const next = { ...settings, ...draft, enabled: settings.enabled, edgeDelayMs: Number(delay.trim()), hotkeys: { back: back.trim(), devices, order: order.trim() } };
    const answer = await call("kvm_settings_set", { settings: next }, { signal });
    setSettings(answer);
    return answer;
  });
  const check = (key: "edgeSwitch" | "clipboard" | "lockSecureOnControl", label: string) => (
    <label class="check">
      <input type="checkbox" checked={draft[key]} onChange={(e) => setDraft({ ...draft, [key]: (e.target as HTMLInputElement).checked })} />
      {label}
    </label>
  );
  return (
    <section class="kvm-settings" aria-labelledby="kvm-settings-title">
      <h3 id="kvm-settings-title">{t(KVM.settings)}</h3>
      <ActionSwitch action={enable} on={settings.enabled} label={t(KVM.enabled)} />
      <form
        noValidate
        aria-label={t(KVM.settings)}
        onSubmit={(e) => {
          e.preventDefault();
          const n = Number(delay.trim());
          const wrong = !/^\d{1,4}$/.test(delay.trim()) || n > 2000;
          setBad(wrong);
          if (!wrong) void apply.run();
        }}
      >
        {/* Whether others may control this computer follows the input permissions given to devices. */}
        <p class="muted" data-controllable={settings.controllable ? "yes" : "no"}>
          {t(settings.controllable ? KVM.controllableOn : KVM.controllableOff)}
        </p>
        <label for={ids.mode}>{t(KVM.mode)}</label>
        <select id={ids.mode} value={draft.mode} onChange={(e) => setDraft({ ...draft, mode: (e.target as HTMLSelectElement).value })}>
          <option value="auto">{t(KVM.modeAuto)}</option>
          <option value="lan">{t(KVM.modeLan)}</option>
          <option value="relay">{t(KVM.modeRelay)}</option>
        </select>
        {check("edgeSwitch", t(KVM.edgeSwitch))}
        <label for={ids.delay}>{t(KVM.edgeDelay)}</label>
        <input id={ids.delay} class="narrow" inputMode="numeric" value={delay} aria-invalid={bad ? "true" : undefined} onInput={(e) => setDelay((e.target as HTMLInputElement).value)} />
        {bad && <p class="error-note" role="alert">{t(KVM.delayBad)}</p>}
        {check("clipboard", t(KVM.clipboard))}
        {check("lockSecureOnControl", t(KVM.lockSecure))}
        <fieldset>
          <legend>{t(KVM.hotkeys)}</legend>
          <p class="muted">{t(KVM.hotHint)}</p>
          <label for={ids.back}>{t(KVM.hotBack)}</label>
          <input id={ids.back} value={back} onInput={(e) => setBack((e.target as HTMLInputElement).value)} />
          <label for={ids.mine}>
            <bdi>{t(KVM.hotDevice, peer)}</bdi>
          </label>
          <input id={ids.mine} value={mine} onInput={(e) => setMine((e.target as HTMLInputElement).value)} />
          <label for={ids.order}>{t(KVM.hotOrder)}</label>
          <input id={ids.order} value={order} onInput={(e) => setOrder((e.target as HTMLInputElement).value)} />
        </fieldset>
        <div class="row">
          <SubmitButton action={apply} label={t(KVM.apply)} pendingLabel={t(KVM.apply)} describedBy={ids.err} />
          {apply.state === "done" && <span role="status">{t(KVM.applied)}</span>}
        </div>
        <ErrorNote id={ids.err} error={apply.error} />
      </form>
    </section>
  );
}

export function KvmPanel({ device }: { device: DeviceRef }) {
  const deviceId = Number(device.id);
  const peer = shown(device.name, 60);
  const settings = useStore(kvmStore, (s) => s.settings);
  const devices = useStore(kvmStore, (s) => s.devices);
  const devicesError = useStore(kvmStore, (s) => s.devicesError);
  const layoutError = useStore(kvmStore, (s) => s.layoutError);
  const layout = useStore(kvmStore, (s) => s.layout);
  const load = useAction(async () => {
    startKvm();
    await Promise.all([loadKvmStatus(), loadSettings(), loadKvmDevices(), loadLayout()]);
  });
  useEffect(() => {
    void load.run();
  }, [deviceId]);
  const self = devices?.find((d) => d.isThis)?.deviceId ?? null;
  return (
    <section class="kvm" aria-labelledby={`kvm-${device.id}`}>
      <h2 id={`kvm-${device.id}`}>{t(KVM.title)}</h2>
      <ErrorNote id={`kvm-${device.id}-load`} error={load.error} />
      <Session deviceId={deviceId} peer={peer} />
      <SessionBar only={deviceId} />
      <ErrorNote id={`kvm-${device.id}-devices`} error={devicesError} />
      <ErrorNote id={`kvm-${device.id}-layout`} error={layoutError} />
      {layout ? <LayoutEditor selfId={self} focusId={deviceId} /> : !layoutError && <p class="muted">{t(KVM.loading)}</p>}
      {settings && <SettingsForm key={JSON.stringify(settings)} settings={settings} deviceId={deviceId} peer={peer} />}
    </section>
  );
}
