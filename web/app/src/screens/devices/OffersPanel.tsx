// File sets a device offers that wait for this user (too large to start by themselves): accepted or
// refused here. The list follows "link:transfer".
import { call } from "../../core/bridge";
import { formatBytes } from "../../core/format";
import { t } from "../../core/i18n";
import { useStore } from "../../core/store";
import { ActionButton } from "../../ui/ActionButton";
import { shown } from "../../ui/shown";
import { useAction } from "../../ui/useAction";
import { devicesStore, nameOf } from "./devices";
import { transferKey, waitingOffers, type LinkTransfer } from "./model";
import { TEXTS } from "./texts";

function Offer({ offer }: { offer: LinkTransfer }) {
  const name = shown(offer.name, 80);
  const peer = shown(offer.peerName || nameOf(offer.deviceId), 60);
  const accept = useAction((signal) => call("link_transfer_start", { deviceId: offer.deviceId, offerId: offer.offerId }, { signal }));
  const refuse = useAction((signal) => call("link_transfer_cancel", { deviceId: offer.deviceId, offerId: offer.offerId, dir: "in" }, { signal }));
  return (
    <li class="offer" aria-label={t(TEXTS.offerFrom, peer, name, offer.files, formatBytes(offer.totalBytes))}>
      <p>
        <bdi>{t(TEXTS.offerFrom, peer, name, offer.files, formatBytes(offer.totalBytes))}</bdi>
      </p>
      {offer.dest && <p class="muted path">{t(TEXTS.offerWhy, shown(offer.dest, 200))}</p>}
      <div class="row-actions">
        <ActionButton action={accept} label={t(TEXTS.accept)} name={t(TEXTS.acceptName, name)} kind="primary" />
        <ActionButton action={refuse} label={t(TEXTS.refuse)} name={t(TEXTS.refuseName, name)} kind="danger" />
      </div>
    </li>
  );
}

export function OffersPanel({ deviceId }: { deviceId?: number }) {
  const transfers = useStore(devicesStore, (s) => s.transfers);
  const offers = waitingOffers(transfers, deviceId);
  if (offers.length === 0) return null;
  return (
    <section class="card offers" aria-labelledby={`offers-${deviceId ?? "all"}`}>
      <h2 id={`offers-${deviceId ?? "all"}`}>{t(TEXTS.offersTitle)}</h2>
      <ul class="plain-list" aria-label={t(TEXTS.offersTitle)}>
        {offers.map((o) => (
          <Offer key={transferKey(o)} offer={o} />
        ))}
      </ul>
    </section>
  );
}
