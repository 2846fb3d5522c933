// Uploads, downloads and their progress, with pause, resume, cancel and retry; a file uploaded to the
// service; archives listed, extracted and created.
import { useRef, useState } from "preact/hooks";
import { call } from "../../core/bridge";
import { formatBytes, formatDuration, formatPercent, formatSpeed, percent } from "../../core/format";
import { t } from "../../core/i18n";
import { useStore } from "../../core/store";
import { ActionButton } from "../../ui/ActionButton";
import { ConfirmDialog } from "../../ui/ConfirmDialog";
import { ErrorNote } from "../../ui/ErrorNote";
import { pressWhileHeld } from "../../ui/held";
import { useId } from "../../ui/ids";
import { ProgressBar } from "../../ui/ProgressBar";
import { shown } from "../../ui/shown";
import { SpeedChart } from "../../ui/SpeedChart";
import { SubmitButton } from "../../ui/SubmitButton";
import { useAction } from "../../ui/useAction";
import { VirtualList } from "../../ui/VirtualList";
import { useNow } from "../../ui/useNow";
import { ArchivePanel, archivePathStore } from "./ArchivePanel";
import { clearFinished, figures, folderOf, isArchive, visible, type Transfer, type TransfersView } from "./model";
import {
  canRetryUpload,
  cancelDownload,
  cancelUpload,
  discardUpload,
  pauseDownload,
  resumeDownload,
  resumeUpload,
  retryUpload,
  startDownload,
  startUpload,
  transfersStore,
} from "./transfers";
import { DIRECTION, STATE, TEXTS } from "./texts";

function DownloadForm() {
  const [url, setUrl] = useState("");
  const [bad, setBad] = useState(false);
  const urlId = useId("dl-url");
  const errorId = useId("dl-error");
  const start = useAction(async (signal) => {
    const folder = await call("fs_pick_download_dir", { persist: false, title: t(TEXTS.pickFolder) }, { signal });
    if (folder === null) return null;
    return startDownload(url.trim(), String(folder));
  });
  const submit = (e: Event) => {
    e.preventDefault();
    if (!/^https:\/\/\S+$/i.test(url.trim())) {
      setBad(true);
      return;
    }
    setBad(false);
    void start.run();
  };
  return (
    <form class="card download-form" aria-labelledby={`${urlId}-title`} onSubmit={submit} noValidate>
      <h2 id={`${urlId}-title`}>{t(TEXTS.downloadTitle)}</h2>
      <label for={urlId}>{t(TEXTS.url)}</label>
      <div class="row">
        <input id={urlId} type="url" value={url} aria-describedby={errorId} aria-invalid={bad ? "true" : undefined} onInput={(e) => setUrl((e.target as HTMLInputElement).value)} />
        <SubmitButton action={start} label={t(TEXTS.download)} pendingLabel={t(TEXTS.choosingFolder)} describedBy={errorId} />
      </div>
      <ErrorNote id={errorId} error={bad ? { message: t(TEXTS.needUrl), hint: null, code: "bad_url" } : start.error} />
    </form>
  );
}

// A file of this computer uploaded to the service's storage, picked in the system's file dialog.
function UploadForm() {
  const pickId = useId("up-file");
  const [picked, setPicked] = useState<File[]>([]);
  const input = useRef<HTMLInputElement>(null);
  return (
    <form
      class="card upload-form"
      aria-labelledby={`${pickId}-title`}
      onSubmit={(e) => {
        e.preventDefault();
        for (const file of picked) void startUpload(file);
        setPicked([]);
        if (input.current) input.current.value = "";
      }}
    >
      <h2 id={`${pickId}-title`}>{t(TEXTS.uploadTitle)}</h2>
      <label for={pickId}>{t(TEXTS.uploadPick)}</label>
      <div class="row">
        <input id={pickId} ref={input} type="file" multiple onChange={(e) => setPicked([...((e.target as HTMLInputElement).files ?? [])])} />
        {/* With nothing chosen it is only marked unavailable, the line below saying why: the files it
            sent are cleared from the field, and a disabled button would drop the focus of the person who
            pressed it. */}
        <button type="submit" class="btn btn-primary" aria-disabled={picked.length === 0 ? "true" : undefined} aria-describedby={`${pickId}-why`}
          onClick={(e) => pressWhileHeld(picked.length === 0, e)}>
          {t(TEXTS.upload)}
        </button>
      </div>
      <p id={`${pickId}-why`} class="muted">
        {picked.length === 0 ? t(TEXTS.uploadNone) : t(TEXTS.uploadPicked, picked.length, formatBytes(picked.reduce((n, f) => n + f.size, 0)))}
      </p>
    </form>
  );
}

function TransferActions({ item }: { item: Transfer }) {
  const name = shown(item.name, 60);
  const pause = useAction(() => pauseDownload(item.id));
  const cancel = useAction(() => cancelDownload(item.id));
  const resume = useAction(async () => resumeDownload(item.id));
  const open = useAction(() => call("app_open_path", { path: item.path ?? "" }));
  const folder = useAction(() => call("app_open_path", { path: folderOf(item.path ?? "") }));
  const cancelUp = useAction(() => cancelUpload(item.id));
  const resumeUp = useAction(() => resumeUpload(item.id));
  const discardUp = useAction(() => discardUpload(item.id));
  const retryUp = useAction(async () => retryUpload(item.id));
  const [asking, setAsking] = useState(false);
  const id = useId("transfer");
  if (item.direction === "up" && item.resumable && item.state === "paused") {
    // What the service already holds of it is thrown away: asked first.
    return (
      <div class="row-actions">
        <ActionButton action={resumeUp} label={t(TEXTS.resumeShort)} name={t(TEXTS.resume, name)} />
        <span class="action">
          <button type="button" class="btn btn-danger" aria-label={t(TEXTS.cancel, name)} aria-describedby={`${id}-discard`}
            aria-disabled={discardUp.state === "pending" ? "true" : undefined} onClick={() => discardUp.state !== "pending" && setAsking(true)}>
            {t(TEXTS.cancelShort)}
          </button>
          <ErrorNote id={`${id}-discard`} error={discardUp.error} />
        </span>
        <ConfirmDialog
          open={asking}
          title={t(TEXTS.discardAsk)}
          confirmLabel={t(TEXTS.discardConfirm)}
          danger
          onCancel={() => setAsking(false)}
          onConfirm={() => {
            setAsking(false);
            void discardUp.run();
          }}
        >
          <p>{t(TEXTS.discardBody, name, formatBytes(item.done))}</p>
        </ConfirmDialog>
      </div>
    );
  }
  if (item.direction === "up") {
    const mine = item.id.startsWith("up:page-up-");
    if (!mine) return item.state === "running" ? <span class="why">{t(TEXTS.uploadNoPause)}</span> : null;
    if (item.state === "failed" && canRetryUpload(item.id)) {
      return (
        <div class="row-actions">
          <ActionButton action={retryUp} label={t(TEXTS.retryShort)} name={t(TEXTS.retry, name)} />
        </div>
      );
    }
    return item.state === "running" || item.state === "queued" || item.state === "verifying" ? (
      <div class="row-actions">
        <ActionButton action={cancelUp} label={t(TEXTS.cancelShort)} name={t(TEXTS.cancel, name)} kind="danger" />
      </div>
    ) : null;
  }
  if (item.direction !== "down") {
    return item.state === "running" ? <span class="why">{t(TEXTS.uploadNoPause)}</span> : null;
  }
  return (
    <div class="row-actions">
      {(item.state === "running" || item.state === "queued") && <ActionButton action={pause} label={t(TEXTS.pauseShort)} name={t(TEXTS.pause, name)} />}
      {item.state === "paused" && <ActionButton action={resume} label={t(TEXTS.resumeShort)} name={t(TEXTS.resume, name)} />}
      {(item.state === "failed" || item.state === "canceled") && item.request && <ActionButton action={resume} label={t(TEXTS.retryShort)} name={t(TEXTS.retry, name)} />}
      {(item.state === "running" || item.state === "queued" || item.state === "paused" || item.state === "pausing") && (
        <ActionButton action={cancel} label={t(TEXTS.cancelShort)} name={t(TEXTS.cancel, name)} kind="danger" />
      )}
      {item.state === "done" && item.path && <ActionButton action={open} label={t(TEXTS.openShort)} name={t(TEXTS.open, name)} />}
      {item.state === "done" && item.path && item.savedBy !== undefined && <ActionButton action={folder} label={t(TEXTS.folderShort)} name={t(TEXTS.showInFolder, name)} />}
      {item.state === "done" && item.path && isArchive(item.name) && (
        <button type="button" class="btn btn-plain" aria-label={t(TEXTS.openArchive, name)} onClick={() => archivePathStore.set(item.path ?? "")}>
          {t(TEXTS.archiveShort)}
        </button>
      )}
    </div>
  );
}

function TransferRow({ item }: { item: Transfer }) {
  const now = useNow(1000);
  const f = figures(item, now);
  const p = item.total !== null ? percent(item.done, item.total) : null;
  const active = item.state === "running" || item.state === "verifying" || item.state === "pausing";
  return (
    <div class="transfer" data-state={item.state} data-direction={item.direction} aria-label={`${t(DIRECTION[item.direction])}: ${shown(item.name, 60)}`}>
      <div class="transfer-head">
        <span class="kind-icon" aria-hidden="true">
          {item.direction === "down" ? "↓" : item.direction === "up" ? "↑" : "→"}
        </span>
        <bdi class="name">{shown(item.name)}</bdi>
        <span class={`state state-${item.state}`}>{t(STATE[item.state])}</span>
      </div>
      <p class="muted path">
        <bdi>
          {item.savedBy !== undefined
            ? t(TEXTS.savedBy, shown(item.savedBy, 60))
            : item.direction === "down"
              ? t(TEXTS.to, shown(item.target, 200))
              : item.target
                ? t(TEXTS.to, shown(item.target, 200))
                : ""}
        </bdi>
      </p>
      {(active || item.state === "paused") && <ProgressBar label={shown(item.name, 60)} value={p} />}
      <p class="figures">
        {item.total !== null ? t(TEXTS.of, formatBytes(item.done), formatBytes(item.total)) : formatBytes(item.done)}
        {p !== null && ` · ${formatPercent(p)}`}
        {f.speed !== null && ` · ${formatSpeed(f.speed)}`}
        {f.left !== null && ` · ${t(TEXTS.left, formatDuration(f.left))}`}
        {/* In the figures' own line, in place of the speed: the row's buttons stay where they were. */}
        {f.stalled !== null && " · "}
        {f.stalled !== null && <span class="stalled">{t(TEXTS.stalled, f.stalled)}</span>}
      </p>
      {item.error && <p class="error-note">{item.error}</p>}
      {/* Its place is kept from the start: a picture that appeared with its second point would push the
          row's buttons down under a pointer on its way to them. */}
      {active && <SpeedChart points={item.rate.history} now={f.speed} label={t(TEXTS.chart, shown(item.name, 60))} />}
      <TransferActions item={item} />
    </div>
  );
}

const FILTERS: { id: TransfersView["filter"]; label: keyof typeof TEXTS }[] = [
  { id: "all", label: "filterAll" },
  { id: "active", label: "filterActive" },
  { id: "done", label: "filterDone" },
  { id: "failed", label: "filterFailed" },
];

export function TransfersScreen() {
  const view = useStore(transfersStore, (s) => s);
  const items = visible(view);
  return (
    <section class="screen" aria-labelledby="transfers-title">
      <h1 id="transfers-title" tabIndex={-1}>
        {t(TEXTS.title)}
      </h1>
      <DownloadForm />
      <UploadForm />
      <section aria-labelledby="transfers-list">
        <h2 id="transfers-list">{t(TEXTS.list)}</h2>
        <div class="toolbar" role="group" aria-label={t(TEXTS.filters)}>
          {FILTERS.map((f) => (
            <button key={f.id} type="button" class="btn btn-plain" aria-pressed={view.filter === f.id ? "true" : "false"} onClick={() => transfersStore.set((v) => ({ ...v, filter: f.id }))}>
              {t(TEXTS[f.label])}
            </button>
          ))}
          <button type="button" class="btn btn-plain" onClick={() => transfersStore.set(clearFinished)}>
            {t(TEXTS.clear)}
          </button>
        </div>
        {items.length === 0 ? (
          <p class="empty">{t(TEXTS.empty)}</p>
        ) : items.length <= 50 ? (
          <ul class="transfers" aria-label={t(TEXTS.list)}>
            {items.map((i) => (
              <li key={i.id}>
                <TransferRow item={i} />
              </li>
            ))}
          </ul>
        ) : (
          // A running row holds its bar and speed picture, a failed one its reason, a long path its lines:
          // each row as tall as it is drawn.
          <VirtualList items={items} rowHeight={132} height={560} fitRows label={t(TEXTS.list)} keyOf={(i) => i.id} row={(i) => <TransferRow item={i} />} />
        )}
      </section>
      <ArchivePanel />
    </section>
  );
}
