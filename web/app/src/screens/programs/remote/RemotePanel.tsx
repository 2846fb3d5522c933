// A program's remote commands: the methods the account's other devices could call, whether it takes them
// on this device (switched on only after the system's own question), and where else it does; and the
// commands that came to this device.
import { t, type Text } from "../../../core/i18n";
import type { Shown } from "../../../core/errors";
import { useStore } from "../../../core/store";
import { ActionSwitch } from "../../../ui/ActionSwitch";
import { shown } from "../../../ui/shown";
import { useAction, type Action } from "../../../ui/useAction";
import { useState } from "preact/hooks";
import { ActionButton } from "../../../ui/ActionButton";
import { formatWhen } from "../../../core/format";
import { deviceName, onElsewhere, onHere, type HistoryEntry } from "./model";
import { HISTORY_LIMIT, loadHistory, remoteStore, setRemote } from "./remote";
import { REMOTE_TEXTS as TX } from "./texts";

const HINTS: Readonly<Record<string, Text>> = {
  cancelled: { tr: "Onay penceresinde vazgeçildi; uzak komutlar kapalı kaldı.", en: "The question was turned down; remote commands stay off." },
  not_ready: {
    tr: "Önce hesabınızla giriş yapın; bu cihaz eşitleme cihazı olarak kayıtlı olmalı.",
    en: "Sign in with your account first; this device must be registered for sync.",
  },
  no_remote_methods: { tr: "Hizmet bu programın uzaktan çağrılabilen bir komutunu listelemiyor.", en: "The service lists no command of this program that may be called remotely." },
  io_error: { tr: "Onay bu cihaza kaydedilemedi; uzak komutlar açılmadı.", en: "The consent could not be stored on this device; remote commands were not switched on." },
};

// The system's message stays; a line on what to do is added for the codes of this switch.
function hinted(e: Shown | null): Shown | null {
  if (!e || e.hint || !e.code || !(e.code in HINTS)) return e;
  return { ...e, hint: t(HINTS[e.code]) };
}

function withHints<A extends unknown[]>(a: Action<A>): Action<A> {
  return { ...a, error: hinted(a.error) };
}

export function RemotePanel({ programId, name, methods }: { programId: string; name: string; methods: readonly string[] }) {
  const devices = useStore(remoteStore, (v) => v.devices);
  const set = useAction((signal, on: boolean) => setRemote(programId, on, signal));
  const here = devices ? onHere(devices, programId) : false;
  const others = devices ? onElsewhere(devices, programId) : [];
  return (
    <div class="program-remote" role="group" aria-label={t(TX.groupOf, name)}>
      <p class="muted">{t(TX.methods, methods.map((m) => shown(m, 32)).join(", "))}</p>
      <span role="status" class={`program-remote-state program-remote-${devices ? (here ? "on" : "off") : "unknown"}`}>
        <span class="state-dot" aria-hidden="true" />
        {devices ? t(here ? TX.here : TX.notHere) : t(TX.unknown)}
      </span>
      <ActionSwitch action={withHints(set)} on={here} label={t(TX.switchOf, name)} pendingNote={t(TX.asking)} />
      {others.length > 0 && (
        <p class="muted">
          {t(TX.elsewhere, others.map((d) => (d.online ? shown(d.name ?? String(d.deviceId), 64) : t(TX.offline, shown(d.name ?? String(d.deviceId), 64)))).join(", "))}
        </p>
      )}
    </div>
  );
}

// The account's remote commands as the service recorded them, between any of its devices.
function History() {
  const devices = useStore(remoteStore, (v) => v.devices);
  // The last reading stays while another is under way or has failed.
  const [items, setItems] = useState<HistoryEntry[] | null>(null);
  const load = useAction(async (signal) => setItems(await loadHistory(signal)));
  const name = (id: number | null) => (id === null ? t(TX.unknownDevice) : shown(deviceName(devices, id) ?? String(id), 64));
  return (
    <div class="program-remote-history" role="group" aria-labelledby="programs-remote-history">
      <h3 id="programs-remote-history">{t(TX.historyTitle)}</h3>
      <ActionButton action={withHints(load)} label={items ? t(TX.historyAgain) : t(TX.historyShow, HISTORY_LIMIT)} pendingLabel={t(TX.historyReading)} />
      {items &&
        (items.length === 0 ? (
          <p role="status">{t(TX.historyNone)}</p>
        ) : (
          <ul class="plain-list" aria-labelledby="programs-remote-history">
            {items.map((h) => (
              <li key={h.id}>
                <bdi>{t(TX.historyLine, shown(h.programId, 80), shown(h.method, 32), name(h.fromDeviceId), name(h.toDeviceId))}</bdi>
                {" — "}
                {shown(h.status ?? "?", 32)}
                {h.at !== null && <span class="muted"> · {formatWhen(new Date(h.at).toISOString(), Date.now())}</span>}
              </li>
            ))}
          </ul>
        ))}
    </div>
  );
}

export function RemoteCommands() {
  const commands = useStore(remoteStore, (v) => v.commands);
  return (
    <section aria-labelledby="programs-remote-commands">
      <h2 id="programs-remote-commands">{t(TX.commandsTitle)}</h2>
      {commands.length === 0 ? (
        <p class="muted">{t(TX.commandsNone)}</p>
      ) : (
        <ul class="program-remote-commands" aria-labelledby="programs-remote-commands">
          {commands.map((c) => (
            <li key={c.id} class={c.ok ? "program-remote-ok" : "program-remote-failed"}>
              <bdi>{t(TX.command, shown(c.programName, 80), shown(c.method, 32), c.fromDeviceName ? shown(c.fromDeviceName, 64) : c.fromDeviceId !== null ? String(c.fromDeviceId) : t(TX.unknownDevice))}</bdi>
              {" — "}
              {c.ok ? t(TX.commandOk) : t(TX.commandFailed, shown(c.code ?? "", 64))}
            </li>
          ))}
        </ul>
      )}
      <History />
    </section>
  );
}
