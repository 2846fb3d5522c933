// The clipboard's history with one device: what came from it and what this computer sent, newest first,
// each text or picture put on this computer's clipboard again at the person's word.
import { call } from "../../../core/bridge";
import { formatBytes } from "../../../core/format";
import { t } from "../../../core/i18n";
import { useStore } from "../../../core/store";
import { ActionButton } from "../../../ui/ActionButton";
import { shown } from "../../../ui/shown";
import { useAction } from "../../../ui/useAction";
import { clipKind, clipWhen } from "../describe";
import { devicesStore } from "../devices";
import { clipSize, copiable, historyWith, type ClipEntry } from "../model";
import { CLIP } from "./texts";

function Row({ entry, peer, now }: { entry: ClipEntry; peer: string; now: number }) {
  const copy = useAction((signal) => call("clip_copy", { item: entry.raw }, { signal }));
  const { item } = entry;
  const size = clipSize(item);
  const what = item.kind === "file" && item.fileName ? `${clipKind(item.kind)} “${shown(item.fileName, 60)}”` : clipKind(item.kind);
  const dir = entry.dir === "sent" ? t(CLIP.sent) : t(CLIP.receivedFrom, peer);
  const line = `${what} · ${size === null ? "?" : formatBytes(size)} · ${dir} · ${clipWhen(item, now)}`;
  return (
    <li class="clip-history-row" aria-label={line}>
      <span>
        <bdi>{line}</bdi>
      </span>
      {copiable(item) ? (
        <>
          <ActionButton action={copy} label={t(CLIP.copy)} name={t(CLIP.copyName, what, clipWhen(item, now))} pendingLabel={t(CLIP.copying)} />
          {copy.state === "done" && <span role="status">{t(CLIP.copied)}</span>}
        </>
      ) : (
        <span class="muted">{t(CLIP.fileNotCopied)}</span>
      )}
    </li>
  );
}

export function ClipHistory({ deviceId, peer, now }: { deviceId: number; peer: string; now: number }) {
  const history = useStore(devicesStore, (s) => s.clip.history);
  const rows = historyWith(history, deviceId);
  return (
    <section class="clip-history" aria-labelledby={`clip-history-${deviceId}`}>
      <h3 id={`clip-history-${deviceId}`}>{t(CLIP.history)}</h3>
      {rows.length === 0 ? (
        <p class="muted">{t(CLIP.historyEmpty, peer)}</p>
      ) : (
        <ul class="plain-list" aria-label={t(CLIP.history)}>
          {rows.map((e) => (
            <Row key={`${e.dir}-${e.item.deviceId}-${e.item.id}`} entry={e} peer={peer} now={now} />
          ))}
        </ul>
      )}
    </section>
  );
}
