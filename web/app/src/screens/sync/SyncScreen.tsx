// Synced folders with their live state, the pass under way, and the conflicts with what to do.
import { useState } from "preact/hooks";
import { call } from "../../core/bridge";
import { formatPercent, formatWhen, percent } from "../../core/format";
import { t } from "../../core/i18n";
import { speedNow } from "../../core/rate";
import { useStore } from "../../core/store";
import { ActionButton } from "../../ui/ActionButton";
import { ConfirmDialog } from "../../ui/ConfirmDialog";
import { ErrorNote } from "../../ui/ErrorNote";
import { ProgressBar } from "../../ui/ProgressBar";
import { shown } from "../../ui/shown";
import { SpeedChart } from "../../ui/SpeedChart";
import { useAction } from "../../ui/useAction";
import { VirtualList } from "../../ui/VirtualList";
import { accountStore } from "../account/account";
import { MirrorRoot } from "./MirrorRoot";
import { Versions } from "./Versions";
import { mirrorOfRow, mirrorsWith, relPathOf, rootsWith, rowsOf, shareMirrorsWith, shareOfRow, type Conflict, type SyncRow } from "./model";
import { loadConfig, resolveConflict, setMirrors, setRoots, setShareMirrors, syncStore } from "./sync";
import { KIND, REASON, STATE, TEXTS } from "./texts";

const ICON: Record<SyncRow["kind"], string> = { root: "▣", mirror: "⇉", share: "⇆" };

function reasonText(row: SyncRow): string | null {
  if (!row.reason) return null;
  if (row.state === "failed") return row.reason;
  const known = Object.hasOwn(REASON, row.reason) ? REASON[row.reason] : null;
  return known ? t(known) : t(REASON.other, shown(row.reason, 60));
}

function AddFolder() {
  const [readOnly, setReadOnly] = useState(false);
  const add = useAction(async (signal) => {
    const picked = await call("sync_pick_folder", { title: t(TEXTS.pickTitle) }, { signal });
    if (picked === null) return null;
    const path = String(picked);
    const roots = syncStore.get().config?.roots ?? [];
    const relPath = relPathOf(path);
    const root = { localPath: path, relPath, kind: "dir", mode: readOnly ? "ro" : "rw", enabled: true };
    await setRoots([...rootsWith(roots, relPath, null), root], signal);
    return path;
  });
  return (
    <div class="add-folder">
      <ActionButton action={add} label={t(TEXTS.add)} pendingLabel={t(TEXTS.adding)} kind="primary" />
      <label class="check">
        <input type="checkbox" checked={readOnly} onChange={(e) => setReadOnly((e.target as HTMLInputElement).checked)} />
        {t(TEXTS.readOnly)}
      </label>
    </div>
  );
}

// A row's change: its own enabled flag flipped, or the row taken out of its list (roots, mirrors of
// other devices, or shared folders' mirrors).
function changeRow(row: SyncRow, change: { enabled: boolean } | null, signal: AbortSignal): Promise<void> {
  const config = syncStore.get().config;
  if (row.kind === "root") return setRoots(rootsWith(config?.roots ?? [], row.remote === "/" ? "" : row.remote, change), signal);
  if (row.kind === "mirror") {
    const m = mirrorOfRow(row.key);
    return m ? setMirrors(mirrorsWith(config?.mirrors ?? [], m.deviceId, m.path, change), signal) : Promise.resolve();
  }
  const share = shareOfRow(row.key);
  return share === null ? Promise.resolve() : setShareMirrors(shareMirrorsWith(config?.shareMirrors ?? [], share, change), signal);
}

function RowActions({ row }: { row: SyncRow }) {
  const [asking, setAsking] = useState(false);
  const toggle = useAction((signal) => changeRow(row, { enabled: !row.enabled }, signal));
  const remove = useAction((signal) => changeRow(row, null, signal));
  // A mirror opens the folder its device's files are kept in; a root and a shared mirror their own.
  const mirror = row.kind === "mirror" ? mirrorOfRow(row.key) : null;
  const open = useAction(() => (mirror ? call("sync_open_device_folder", { deviceId: mirror.deviceId }) : call("app_open_path", { path: row.localPath ?? "" })));
  const name = shown(row.name, 60);
  return (
    <div class="row-actions">
      <ActionButton action={toggle} label={row.enabled ? t(TEXTS.pauseShort) : t(TEXTS.resumeShort)} name={row.enabled ? t(TEXTS.pause, name) : t(TEXTS.resume, name)} />
      {(mirror || row.localPath) && <ActionButton action={open} label={t(TEXTS.openShort)} name={t(TEXTS.open, name)} />}
      <span class="action">
        <button type="button" class="btn btn-danger" aria-label={t(TEXTS.remove, name)} onClick={() => setAsking(true)} disabled={remove.state === "pending"}>
          {t(TEXTS.removeShort)}
        </button>
        <ErrorNote id={`remove-${row.key}`} error={remove.error} />
      </span>
      <ConfirmDialog
        open={asking}
        title={t(TEXTS.removeTitle, name)}
        confirmLabel={t(TEXTS.removeConfirm)}
        danger
        onCancel={() => setAsking(false)}
        onConfirm={() => {
          setAsking(false);
          void remove.run();
        }}
      >
        <p>{t(row.kind === "root" ? TEXTS.removeBody : TEXTS.removeMirrorBody)}</p>
      </ConfirmDialog>
    </div>
  );
}

function Row({ row, progress }: { row: SyncRow; progress: number | null }) {
  const reason = reasonText(row);
  const remote = row.kind === "mirror" ? t(TEXTS.mirrorRemote, ...(row.remote.split(/:(.*)/s).slice(0, 2) as [string, string])) : row.remote;
  return (
    <li class="sync-row" data-state={row.state} data-kind={row.kind} aria-label={`${t(KIND[row.kind])}: ${shown(row.name, 60)}`}>
      <span class="kind-icon" aria-hidden="true">
        {ICON[row.kind]}
      </span>
      <div class="sync-main">
        <h3 class="name">
          <bdi>{shown(row.name)}</bdi>
          {row.secure && <span class="badge">{t(TEXTS.secure)}</span>}
          <span class="kind">{t(KIND[row.kind])}</span>
        </h3>
        <p class="path">
          <span class="label">{t(TEXTS.local)}:</span> <bdi>{row.localPath ? shown(row.localPath, 200) : t(TEXTS.mirrorDefault)}</bdi>
        </p>
        <p class="path">
          <span class="label">{t(TEXTS.remote)}:</span> <bdi>{shown(remote, 200)}</bdi>
        </p>
        {reason && <p class="reason">{reason}</p>}
        {row.state === "syncing" && <ProgressBar label={t(STATE.syncing)} value={progress} />}
      </div>
      <span class={`state state-${row.state}`}>
        <span class="state-dot" aria-hidden="true" />
        {row.state === "conflicts" ? t(TEXTS.conflictsCount, row.conflicts) : t(STATE[row.state])}
      </span>
      <RowActions row={row} />
    </li>
  );
}

function Pass() {
  const v = useStore(syncStore, (s) => s);
  const status = v.status;
  const pass = v.pass;
  if (!status) return null;
  const fraction = status.transferring?.progress;
  const filePercent = typeof fraction === "number" ? percent(fraction, 1) : null;
  const perSecond = pass ? speedNow(pass.rate) : null;
  const points = (pass ?? v.lastPass)?.rate.history.map((p) => ({ at: p.at, bytes: p.bytes * 60 })) ?? [];
  return (
    <section class="card pass" aria-labelledby="sync-pass">
      <h2 id="sync-pass">{t(TEXTS.pass)}</h2>
      <p role="status" data-engine={status.state}>
        {t(TEXTS.engine)}: {t(STATE[status.state === "idle" && v.conflicts.length > 0 ? "conflicts" : engineWord(status.state)])}
        {status.error ? ` — ${status.error}` : ""}
      </p>
      {status.transferring && (
        <>
          <p>
            {t(TEXTS.passFile, shown(status.transferring.name, 80), status.transferring.dir === "up" ? t(TEXTS.up) : t(TEXTS.down))}
            {filePercent !== null ? ` ${formatPercent(filePercent)}` : ""}
          </p>
          <ProgressBar label={shown(status.transferring.name, 80)} value={filePercent} />
        </>
      )}
      {status.state === "syncing" && (
        <p>
          {t(TEXTS.queued, status.queued)} · {t(TEXTS.doneFiles, pass?.done ?? 0)}
          {perSecond !== null ? ` · ${t(TEXTS.perMinute, Math.round(perSecond * 60))}` : ""}
        </p>
      )}
      {/* Its place is kept from a pass's start, so its second point coming moves nothing below it. */}
      {(status.state === "syncing" || points.length > 1) && <SpeedChart points={points} now={perSecond === null ? null : perSecond * 60} label={t(TEXTS.filesChart)} />}
      <p class="muted">{t(TEXTS.lastSync, status.lastSyncAt ? formatWhen(status.lastSyncAt, Date.now()) : t(TEXTS.never))}</p>
      {v.lastError && <p class="error-note">{t(TEXTS.lastErrorLabel, v.lastError)}</p>}
    </section>
  );
}

function engineWord(state: string): keyof typeof STATE {
  const map: Record<string, keyof typeof STATE> = {
    idle: "upToDate",
    syncing: "syncing",
    paused: "paused",
    disabled: "disabled",
    offline: "offline",
    error: "failed",
    quota: "quota",
  };
  return map[state] ?? "loading";
}

function ConflictRow({ c, opens, onVersions }: { c: Conflict; opens: string; onVersions(): void }) {
  const name = shown(c.path.split("/").pop() || c.path, 60);
  const open = useAction(async () => {
    const local = await call("sync_local_path", { deviceId: c.deviceId, path: c.path });
    if (local === null) throw new Error(t(TEXTS.noLocal));
    await call("app_open_path", { path: String(local) });
  });
  const done = useAction(() => resolveConflict(c.nodeId));
  return (
    <div class="conflict">
      <p>
        <bdi>{shown(c.path, 200)}</bdi> — {t(TEXTS.conflictLine, c.deviceId, formatWhen(c.at, Date.now()), c.versionId, c.headVersionId)}
      </p>
      <div class="row-actions">
        <ActionButton action={open} label={t(TEXTS.conflictOpen, name)} />
        <button type="button" class="btn btn-plain" data-versions={opens} aria-label={t(TEXTS.versionsOf, name)} onClick={onVersions}>
          {t(TEXTS.versions)}
        </button>
        <ActionButton action={done} label={t(TEXTS.conflictDone, name)} />
      </div>
    </div>
  );
}

function Conflicts() {
  const conflicts = useStore(syncStore, (s) => s.conflicts);
  const [open, setOpen] = useState<string | null>(null);
  const keyOf = (c: Conflict) => `${c.deviceId}:${c.nodeId}`;
  const opened = conflicts.find((c) => keyOf(c) === open) ?? null;
  // Closing the versions gives the focus back to the button that opened them (or, where that row has
  // left the list meanwhile, to the list's heading).
  const close = () => {
    const button = open === null ? null : document.querySelector<HTMLElement>(`[data-versions="${CSS.escape(open)}"]`);
    (button ?? document.getElementById("sync-conflicts"))?.focus();
    setOpen(null);
  };
  return (
    <section class="card" aria-labelledby="sync-conflicts">
      <h2 id="sync-conflicts" tabIndex={-1}>
        {t(TEXTS.conflicts)} ({conflicts.length})
      </h2>
      {conflicts.length === 0 ? (
        <p class="muted">{t(TEXTS.conflictsNone)}</p>
      ) : (
        <>
          <p>{t(TEXTS.conflictWhat)}</p>
          {/* A conflict's path and its buttons' file names wrap as long as they are: each row is as tall as they make it. */}
          <VirtualList
            items={conflicts}
            rowHeight={84}
            height={420}
            fitRows
            label={t(TEXTS.conflicts)}
            keyOf={keyOf}
            row={(c) => <ConflictRow c={c} opens={keyOf(c)} onVersions={() => setOpen(keyOf(c))} />}
          />
          {opened && <Versions c={opened} onClose={close} />}
        </>
      )}
    </section>
  );
}

function Bandwidth() {
  const [kbps, setKbps] = useState("0");
  const apply = useAction(() => call("sync_set_policy", { enabled: true, bandwidthKbps: Math.max(0, Math.min(4294967295, Math.floor(Number(kbps) || 0))) }));
  return (
    <div class="bandwidth">
      <label for="sync-bandwidth">{t(TEXTS.bandwidth)}</label>
      <input id="sync-bandwidth" type="number" min={0} inputMode="numeric" value={kbps} onInput={(e) => setKbps((e.target as HTMLInputElement).value)} />
      <ActionButton action={apply} label={t(TEXTS.apply)} />
    </div>
  );
}

export function SyncScreen() {
  const v = useStore(syncStore, (s) => s);
  const registered = useStore(accountStore, (a) => a.device !== null);
  const rows = rowsOf(v);
  const paused = v.config?.paused ?? false;
  const pauseAll = useAction(async () => {
    await call("sync_pause", { paused: !paused });
    await loadConfig();
  });
  const rescan = useAction(() => call("sync_rescan", {}));
  const pull = useAction(() => call("sync_pull_now", {}));
  const fraction = v.status?.transferring?.progress;
  const progress = typeof fraction === "number" ? percent(fraction, 1) : null;
  const known = registered || (v.config?.deviceId ?? null) !== null;
  return (
    <section class="screen" aria-labelledby="sync-title">
      <h1 id="sync-title" tabIndex={-1}>
        {t(TEXTS.title)}
      </h1>
      {!known && <p class="notice">{t(TEXTS.notRegistered)}</p>}
      <div class="toolbar">
        <AddFolder />
        <ActionButton action={pauseAll} label={paused ? t(TEXTS.resumeAll) : t(TEXTS.pauseAll)} />
        <ActionButton action={rescan} label={t(TEXTS.rescan)} />
        <ActionButton action={pull} label={t(TEXTS.pullNow)} />
      </div>
      <section aria-labelledby="sync-folders">
        <h2 id="sync-folders">{t(TEXTS.folders)}</h2>
        {rows.length === 0 ? (
          <p class="empty">{t(TEXTS.empty)}</p>
        ) : (
          <ul class="sync-rows" aria-labelledby="sync-folders">
            {rows.map((r) => (
              <Row key={r.key} row={r} progress={progress} />
            ))}
          </ul>
        )}
      </section>
      <MirrorRoot />
      <Pass />
      <Conflicts />
      <Bandwidth />
    </section>
  );
}
