// Port tunnels to the device: a port on 127.0.0.1 here carried to a port on the device. Opened from a
// form (the ports checked before anything is sent), listed with their connections and bytes, which
// have no event of their own and are read again every two seconds while the panel is shown.
import { useEffect, useState } from "preact/hooks";
import { call } from "../../../core/bridge";
import { formatBytes } from "../../../core/format";
import { t } from "../../../core/i18n";
import { useStore } from "../../../core/store";
import { ActionButton } from "../../../ui/ActionButton";
import { ErrorNote } from "../../../ui/ErrorNote";
import { useId } from "../../../ui/ids";
import { shown } from "../../../ui/shown";
import { SubmitButton } from "../../../ui/SubmitButton";
import { useAction } from "../../../ui/useAction";
import { devicesStore, loadTunnels } from "../devices";
import { portOf, type Tunnel } from "../model";
import { has, useDevice } from "../page/useDevice";
import type { DeviceRef } from "../tabs";
import { TEXTS } from "../texts";

function TunnelRow({ x, peer }: { x: Tunnel; peer: string }) {
  const what = t(TEXTS.tunnelRow, x.localPort, peer, x.remotePort);
  const close = useAction(async (signal) => {
    await call("link_tunnel_rm", { id: x.id }, { signal });
    await loadTunnels();
  });
  return (
    <li class="tunnel" aria-label={what}>
      <p>
        <bdi>{what}</bdi> <span class="badge">{t(TEXTS.tunnelState)}</span>
      </p>
      <p class="muted">{t(TEXTS.tunnelFigures, x.conns, formatBytes(x.bytesUp), formatBytes(x.bytesDown))}</p>
      <ActionButton action={close} label={t(TEXTS.closeTunnel)} name={t(TEXTS.closeTunnelName, what)} />
    </li>
  );
}

export function TunnelsPanel({ device }: { device: DeviceRef }) {
  const deviceId = Number(device.id);
  const facts = useDevice(deviceId);
  const tunnels = useStore(devicesStore, (s) => s.tunnels.filter((x) => x.deviceId === deviceId));
  const [local, setLocal] = useState("0");
  const [remote, setRemote] = useState("");
  const [bad, setBad] = useState<{ local: boolean; remote: boolean }>({ local: false, remote: false });
  const localId = useId("tunnel-local");
  const remoteId = useId("tunnel-remote");
  const errId = useId("tunnel-err");
  const peer = shown(device.name, 60);
  useEffect(() => {
    void loadTunnels().catch(() => {});
    const timer = setInterval(() => void loadTunnels().catch(() => {}), 2000);
    return () => clearInterval(timer);
  }, []);
  const open = useAction(async (signal) => {
    const answer = await call("link_tunnel_add", { deviceId, localPort: portOf(local, true) ?? 0, remotePort: portOf(remote, false) ?? 0 }, { signal });
    await loadTunnels();
    return answer;
  });
  const allowed = has(facts.granted, "tunnel");
  const ports = facts.granted?.tunnelPorts;
  return (
    <section class="tunnels" aria-labelledby={`tunnels-${device.id}`}>
      <h2 id={`tunnels-${device.id}`}>{t(TEXTS.tunnels)}</h2>
      <p class="muted">{t(TEXTS.tunnelsAbout, peer)}</p>
      {!allowed && <p class="warning">{t(TEXTS.tunnelNotGranted, peer)}</p>}
      {allowed && ports && ports.length > 0 && <p>{t(TEXTS.tunnelPortsAllowed, peer, ports.join(", "))}</p>}
      <form
        class="tunnel-form"
        noValidate
        aria-label={t(TEXTS.openTunnel)}
        onSubmit={(e) => {
          e.preventDefault();
          const next = { local: portOf(local, true) === null, remote: portOf(remote, false) === null };
          setBad(next);
          if (!next.local && !next.remote) void open.run();
        }}
      >
        <span>
          <label for={localId}>{t(TEXTS.localPort)}</label>
          <input id={localId} class="narrow" inputMode="numeric" value={local} aria-invalid={bad.local ? "true" : undefined} onInput={(e) => setLocal((e.target as HTMLInputElement).value)} />
        </span>
        <span>
          <label for={remoteId}>{t(TEXTS.remotePort)}</label>
          <input id={remoteId} class="narrow" inputMode="numeric" value={remote} aria-invalid={bad.remote ? "true" : undefined} onInput={(e) => setRemote((e.target as HTMLInputElement).value)} />
        </span>
        <SubmitButton action={open} label={t(TEXTS.openTunnel)} pendingLabel={t(TEXTS.openingTunnel)} describedBy={errId} />
      </form>
      {bad.local && <p class="error-note" role="alert">{t(TEXTS.localPortBad)}</p>}
      {bad.remote && <p class="error-note" role="alert">{t(TEXTS.portBad)}</p>}
      <ErrorNote id={errId} error={open.error} />
      {tunnels.length === 0 ? (
        <p class="empty">{t(TEXTS.noTunnels)}</p>
      ) : (
        <ul class="plain-list" aria-label={t(TEXTS.tunnelsList)}>
          {tunnels.map((x) => (
            <TunnelRow key={x.id} x={x} peer={peer} />
          ))}
        </ul>
      )}
    </section>
  );
}
