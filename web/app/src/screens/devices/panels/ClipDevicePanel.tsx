// The clipboard with one device: whether what it copies lands on this computer's clipboard (asked of
// the device too, which may fail on its side without undoing the choice here), whether what this
// computer copies reaches it, and the last item exchanged with it.
import { useEffect } from "preact/hooks";
import { call } from "../../../core/bridge";
import { formatBytes } from "../../../core/format";
import { t } from "../../../core/i18n";
import { useStore } from "../../../core/store";
import { ActionSwitch } from "../../../ui/ActionSwitch";
import { ErrorNote } from "../../../ui/ErrorNote";
import { shown } from "../../../ui/shown";
import { useAction } from "../../../ui/useAction";
import { useNow } from "../../../ui/useNow";
import { clipKind, clipWhen } from "../describe";
import { devicesStore, loadClip, setClipSettings } from "../devices";
import { clipSize, pairedWith, type ClipItem } from "../model";
import type { DeviceRef } from "../tabs";
import { TEXTS } from "../texts";
import { ClipHistory } from "./ClipHistory";
import { ClipPaste } from "./ClipPaste";

function Last({ label, item, now }: { label: string; item: ClipItem | null; now: number }) {
  const size = item ? clipSize(item) : null;
  return (
    <p class="clip-item">
      <span class="label">{label}: </span>
      {item ? <bdi>{`${clipKind(item.kind)} · ${size === null ? "?" : formatBytes(size)} · ${clipWhen(item, now)}`}</bdi> : <span class="muted">{t(TEXTS.clipNone)}</span>}
    </p>
  );
}

export function ClipDevicePanel({ device }: { device: DeviceRef }) {
  const deviceId = Number(device.id);
  const clip = useStore(devicesStore, (s) => s.clip);
  const now = useNow(30_000);
  const peer = shown(device.name, 60);
  const load = useAction(() => loadClip());
  useEffect(() => {
    if (!clip.settings) void load.run();
  }, []);
  const pair = useAction<[boolean]>(async (signal, on) => {
    const answer = (await call("clip_pair", { peer: deviceId, on }, { signal })) as { settings?: unknown; peerError?: string | null };
    setClipSettings(answer.settings);
    return answer;
  });
  const peerError = pair.state === "done" ? (pair.result as { peerError?: string | null }).peerError ?? null : null;
  const on = pairedWith(clip.settings, deviceId);
  const sent = clip.lastSent && clip.lastSent.deviceId !== deviceId ? clip.lastSent : null;
  const received = clip.lastReceived && clip.lastReceived.deviceId === deviceId ? clip.lastReceived : null;
  return (
    <section class="clip-device" aria-labelledby={`clip-${device.id}`}>
      <h2 id={`clip-${device.id}`}>{t(TEXTS.clipboard)}</h2>
      <ErrorNote id={`clip-${device.id}-load`} error={load.error} />
      {clip.settings && (
        <>
          <ActionSwitch action={pair} on={on} label={t(TEXTS.clipReceiveFrom, peer)} />
          <p role="status">{on ? t(TEXTS.clipReceiveOn, peer) : t(TEXTS.clipReceiveOff, peer)}</p>
          {peerError && <p class="warning">{t(TEXTS.clipPeerError, peer, peerError)}</p>}
          <p>{clip.settings.autoSend ? t(TEXTS.clipSendingAll, peer) : t(TEXTS.clipSendingOff)}</p>
          <p class="muted">
            {t(TEXTS.clipTextCap)} {t(TEXTS.clipSecrets)}
          </p>
        </>
      )}
      <Last label={t(TEXTS.clipLastSent)} item={sent} now={now} />
      <Last label={t(TEXTS.clipLastReceived)} item={received} now={now} />
      <ClipHistory deviceId={deviceId} peer={peer} now={now} />
      <ClipPaste deviceId={deviceId} />
    </section>
  );
}
