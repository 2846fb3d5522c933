// Files sent to and from the device: a button that asks which files to send (the system's file
// dialog), the offers the device made that wait for this user, and every set with its progress, speed
// and end, each cancellable while it runs.
import { call } from "../../../core/bridge";
import { formatBytes, formatSpeed, percent } from "../../../core/format";
import { t } from "../../../core/i18n";
import { useStore } from "../../../core/store";
import { ActionButton } from "../../../ui/ActionButton";
import { ProgressBar } from "../../../ui/ProgressBar";
import { shown } from "../../../ui/shown";
import { useAction } from "../../../ui/useAction";
import { devicesStore, loadTransfers } from "../devices";
import { transferEnded, transferKey, transfersOf, type LinkTransfer } from "../model";
import { OffersPanel } from "../OffersPanel";
import type { DeviceRef } from "../tabs";
import { TEXTS, TRANSFER_STATE } from "../texts";
import { has, useDevice } from "../page/useDevice";

function TransferRow({ x }: { x: LinkTransfer }) {
  const name = shown(x.name || `#${x.offerId}`, 80);
  const cancel = useAction((signal) => call("link_transfer_cancel", { deviceId: x.deviceId, offerId: x.offerId, dir: x.dir }, { signal }));
  const share = percent(x.doneBytes, x.totalBytes);
  const ended = transferEnded(x.state);
  return (
    <li class="link-transfer" data-state={x.state} aria-label={name}>
      <p class="transfer-head">
        <span class="badge">{t(x.dir === "out" ? TEXTS.outgoing : TEXTS.incoming)}</span>
        <bdi class="name">{name}</bdi>
        <span class="muted">{t(TEXTS.filesCount, x.files)}</span>
        <span class="transfer-state">{t(TRANSFER_STATE[x.state] ?? { tr: x.state, en: x.state })}</span>
      </p>
      {(x.state === "running" || x.state === "done") && <ProgressBar label={name} value={x.state === "done" ? 100 : share} />}
      <p class="muted figures">
        {formatBytes(x.doneBytes)} / {formatBytes(x.totalBytes)}
        {x.state === "running" && x.bytesPerSec > 0 && ` · ${formatSpeed(x.bytesPerSec)}`}
      </p>
      {x.error && <p class="error-note">{x.error}</p>}
      {x.state === "done" && x.path && (
        <p class="muted path">
          <bdi>{t(TEXTS.savedIn, shown(x.path, 200))}</bdi>
        </p>
      )}
      {!ended && <ActionButton action={cancel} label={t(TEXTS.cancelTransfer)} name={t(TEXTS.cancelTransferName, name)} kind="danger" />}
    </li>
  );
}

export function FilesPanel({ device }: { device: DeviceRef }) {
  const deviceId = Number(device.id);
  const facts = useDevice(deviceId);
  const transfers = useStore(devicesStore, (s) => s.transfers);
  const peer = shown(device.name, 60);
  const send = useAction(async (signal) => {
    const answer = (await call("link_files_offer", { deviceId }, { signal })) as { offerId?: number } | null;
    await loadTransfers();
    return answer;
  });
  const mine = transfersOf(transfers, deviceId);
  const why = !has(facts.granted, "files") ? t(TEXTS.sendNotGranted, peer) : !facts.usage.files ? t(TEXTS.usageOff) : null;
  const sent = send.state === "done" && send.result && typeof (send.result as { offerId?: number }).offerId === "number";
  return (
    <section class="files" aria-labelledby={`files-${device.id}`}>
      <h2 id={`files-${device.id}`}>{t(TEXTS.filesGroup)}</h2>
      <div class="row">
        <ActionButton action={send} label={t(TEXTS.sendFiles)} name={t(TEXTS.sendFilesName, peer)} pendingLabel={t(TEXTS.choosing)} kind="primary" disabledWhy={why} />
        {sent && <span role="status">{t(TEXTS.offerSent, peer)}</span>}
      </div>
      <OffersPanel deviceId={deviceId} />
      <h3>{t(TEXTS.transfers)}</h3>
      {mine.length === 0 ? (
        <p class="empty">{t(TEXTS.noTransfers)}</p>
      ) : (
        <ul class="plain-list link-transfers" aria-label={t(TEXTS.transfers)}>
          {mine.map((x) => (
            <TransferRow key={transferKey(x)} x={x} />
          ))}
        </ul>
      )}
    </section>
  );
}
