// The device's shared drives and a browser of their folders: open a folder, go up through the path
// bar, download a file into this computer's downloads, upload files here, make, rename and delete
// items (deleting asks first), with each download and upload's progress. A folder that changes on the
// device is listed again; a drive taken away closes its view with the reason.
import { useEffect, useLayoutEffect, useRef, useState } from "preact/hooks";
import { call } from "../../../core/bridge";
import { formatBytes, formatWhen, percent } from "../../../core/format";
import { t } from "../../../core/i18n";
import { useStore } from "../../../core/store";
import { ActionButton } from "../../../ui/ActionButton";
import { ConfirmDialog } from "../../../ui/ConfirmDialog";
import { ErrorNote } from "../../../ui/ErrorNote";
import { held, pressWhileHeld } from "../../../ui/held";
import { useId } from "../../../ui/ids";
import { ProgressBar } from "../../../ui/ProgressBar";
import { shown } from "../../../ui/shown";
import { SubmitButton } from "../../../ui/SubmitButton";
import { useAction } from "../../../ui/useAction";
import { VirtualList } from "../../../ui/VirtualList";
import { devicesStore, loadRemoteDrives } from "../devices";
import { crumbs, joinPath, leafNameProblem, parentOf, transferEnded, type FsEntry, type FsProgress, type RemoteDrive } from "../model";
import { has, useDevice } from "../page/useDevice";
import type { DeviceRef } from "../tabs";
import { TEXTS } from "../texts";

const PROBLEM = { empty: TEXTS.nameEmpty, slash: TEXTS.nameSlash, dots: TEXTS.nameDots } as const;

interface Listing {
  readonly entries: readonly FsEntry[];
  readonly next: number;
}

// A listing as the view keeps it: of the folder `dir` of the drive.
interface FolderListing extends Listing {
  readonly dir: string;
}

function readEntries(v: unknown): Listing {
  const r = (v ?? {}) as { entries?: unknown; next?: unknown };
  const entries = Array.isArray(r.entries)
    ? r.entries
        .filter((e): e is Record<string, unknown> => !!e && typeof e === "object" && typeof (e as { name?: unknown }).name === "string")
        .map((e) => ({ name: e.name as string, size: typeof e.size === "number" ? e.size : 0, mtime: typeof e.mtime === "number" ? e.mtime : 0, dir: e.dir === true }))
    : [];
  return { entries, next: typeof r.next === "number" ? r.next : 0 };
}

function EntryRow({ e, deviceId, drive, dir, writable, peer, openDir, relist }: { e: FsEntry; deviceId: number; drive: string; dir: string; writable: boolean; peer: string; openDir: (p: string) => void; relist: () => void }) {
  const name = shown(e.name, 120);
  const path = joinPath(dir, e.name);
  const [renaming, setRenaming] = useState(false);
  const [asking, setAsking] = useState(false);
  const [newName, setNewName] = useState(e.name);
  const [problem, setProblem] = useState<keyof typeof PROBLEM | null>(null);
  const field = useId("rename");
  // The name field takes the focus as the form opens (its Rename button goes meanwhile), and the
  // focus goes back to Rename when the form is closed (its ✕, or Escape in it): in the same turn as the
  // change, so a key pressed as the field shows goes into it.
  const nameField = useRef<HTMLInputElement>(null);
  const renameButton = useRef<HTMLButtonElement>(null);
  const back = useRef(false);
  useLayoutEffect(() => {
    if (renaming) {
      nameField.current?.focus();
      nameField.current?.select();
    }
    else if (back.current) renameButton.current?.focus();
    back.current = false;
  }, [renaming]);
  const close = () => {
    back.current = true;
    setRenaming(false);
  };
  const download = useAction((signal) => call("link_fs", { deviceId, req: { op: "download", drive, path } }, { signal }));
  const rename = useAction(async (signal) => {
    await call("link_fs", { deviceId, req: { op: "rename", drive, from: path, to: joinPath(dir, newName.trim()) } }, { signal });
    setRenaming(false);
    relist();
  });
  const remove = useAction(async (signal) => {
    await call("link_fs", { deviceId, req: { op: "delete", drive, path } }, { signal });
    relist();
  });
  return (
    <div class="fs-entry" data-dir={e.dir ? "1" : "0"}>
      {e.dir ? (
        <button type="button" class="link-button name" onClick={() => openDir(path)}>
          <span class="kind-icon" aria-hidden="true">▸</span> <bdi>{name}</bdi>
        </button>
      ) : (
        <bdi class="name">{name}</bdi>
      )}
      <span class="muted">{e.dir ? t(TEXTS.folder) : formatBytes(e.size)}</span>
      {/* The peer gives the time in milliseconds. */}
      <span class="muted">{e.mtime > 0 ? formatWhen(new Date(e.mtime).toISOString(), Date.now()) : ""}</span>
      <span class="row-actions">
        {!e.dir && <ActionButton action={download} label={t(TEXTS.download)} name={t(TEXTS.downloadName, name)} />}
        {writable && !renaming && (
          <button type="button" class="btn btn-plain" ref={renameButton} aria-label={t(TEXTS.renameName, name)} onClick={() => setRenaming(true)}>
            {t(TEXTS.rename)}
          </button>
        )}
        {writable && (
          <span class="action">
            <button type="button" class="btn btn-danger" aria-label={t(TEXTS.removeName, name)} {...held(remove.state === "pending")}
              onClick={(ev) => pressWhileHeld(remove.state === "pending", ev) || setAsking(true)}>
              {t(TEXTS.remove)}
            </button>
            <ErrorNote id={`${field}-rm`} error={remove.error} />
          </span>
        )}
      </span>
      {renaming && (
        <form
          class="inline-form"
          onKeyDown={(ev) => {
            if (ev.key === "Escape") {
              ev.preventDefault();
              close();
            }
          }}
          onSubmit={(ev) => {
            ev.preventDefault();
            const p = leafNameProblem(newName);
            setProblem(p);
            if (!p) void rename.run();
          }}
        >
          <label for={field}>{t(TEXTS.renameTo, name)}</label>
          <input id={field} ref={nameField} value={newName} onInput={(ev) => setNewName((ev.target as HTMLInputElement).value)} aria-invalid={problem ? "true" : undefined} />
          <SubmitButton action={rename} label={t(TEXTS.save)} pendingLabel={t(TEXTS.save)} />
          <button type="button" class="btn btn-plain" aria-label={t(TEXTS.renameCancel, name)} onClick={close}>
            ✕
          </button>
          {problem && <p class="error-note" role="alert">{t(PROBLEM[problem])}</p>}
          <ErrorNote id={`${field}-err`} error={rename.error} />
        </form>
      )}
      <ConfirmDialog
        open={asking}
        title={t(TEXTS.removeTitle, name)}
        confirmLabel={t(TEXTS.remove)}
        danger
        onCancel={() => setAsking(false)}
        onConfirm={() => {
          setAsking(false);
          void remove.run();
        }}
      >
        <p>{t(TEXTS.removeBody, peer)}</p>
      </ConfirmDialog>
    </div>
  );
}

function XferRow({ x }: { x: FsProgress }) {
  const name = shown(x.name, 80);
  const cancel = useAction((signal) => call("link_fs", { deviceId: x.deviceId, req: { op: "cancel", xfer: x.xfer } }, { signal }));
  return (
    <li class="fs-xfer" data-state={x.state} aria-label={name}>
      <p>
        <span class="badge">{t(x.dir === "down" ? TEXTS.down : TEXTS.upShort)}</span> <bdi>{name}</bdi>{" "}
        <span class="muted">
          {formatBytes(x.done)} / {formatBytes(x.total)}
        </span>
      </p>
      <ProgressBar label={name} value={x.state === "done" ? 100 : percent(x.done, x.total)} />
      {x.error && <p class="error-note">{x.error}</p>}
      {x.state === "done" && x.path && <p class="muted path"><bdi>{t(TEXTS.savedIn, shown(x.path, 200))}</bdi></p>}
      {!transferEnded(x.state) && <ActionButton action={cancel} label={t(TEXTS.cancelTransfer)} name={t(TEXTS.cancelTransferName, name)} />}
    </li>
  );
}

function DriveView({ deviceId, drive, peer, onClose }: { deviceId: number; drive: RemoteDrive; peer: string; onClose: () => void }) {
  const [dir, setDir] = useState("");
  const [listing, setListing] = useState<FolderListing | null>(null);
  const [folderName, setFolderName] = useState("");
  const [problem, setProblem] = useState<keyof typeof PROBLEM | null>(null);
  const notice = useStore(devicesStore, (s) => s.fsNotices[String(deviceId)]);
  const folderField = useId("new-folder");
  const label = shown(drive.label || drive.id, 60);
  // The listing names the folder it is of: the rows act on their own folder's items, and while another
  // folder's listing is on its way, none of the one before is shown under that folder's name (a
  // deletion then would have taken the new folder's item of the same name).
  const list = useAction(async (signal, more?: boolean) => {
    const at = dir;
    const cursor = more && listing?.dir === at ? listing.next : 0;
    const got = readEntries(await call("link_fs", { deviceId, req: { op: "list", drive: drive.id, path: at, ...(cursor ? { cursor } : {}) } }, { signal }));
    setListing((before) => (cursor && before?.dir === at ? { dir: at, entries: [...before.entries, ...got.entries], next: got.next } : { dir: at, ...got }));
  });
  const relist = () => void list.run(false);
  useEffect(relist, [dir, drive.id]);
  useEffect(() => {
    if (notice && notice.kind === "changed" && (notice.drive === null || notice.drive === drive.id)) relist();
  }, [notice?.seq]);
  const upload = useAction(async (signal) => {
    await call("link_fs", { deviceId, req: { op: "upload", drive: drive.id, dir } }, { signal });
  });
  const mkdir = useAction(async (signal) => {
    await call("link_fs", { deviceId, req: { op: "mkdir", drive: drive.id, path: joinPath(dir, folderName.trim()) } }, { signal });
    setFolderName("");
    relist();
  });
  const gone = notice?.kind === "gone" && notice.drive === drive.id;
  const shownListing = listing?.dir === dir ? listing : null;
  const entries = shownListing?.entries ?? [];
  const where = dir ? `${label}/${shown(dir, 200)}` : label;
  const row = (e: FsEntry) => <EntryRow e={e} deviceId={deviceId} drive={drive.id} dir={shownListing?.dir ?? dir} writable={drive.writable} peer={peer} openDir={setDir} relist={relist} />;
  return (
    <section class="drive-view card" aria-labelledby={`drive-${drive.id}`}>
      <h3 id={`drive-${drive.id}`}>
        <bdi>{label}</bdi> <span class="muted">{drive.writable ? t(TEXTS.writable) : t(TEXTS.readOnly)}</span>
      </h3>
      {gone && <p role="alert">{t(TEXTS.driveGone)}</p>}
      <nav class="crumbs" aria-label={t(TEXTS.pathBar)}>
        <button type="button" class="link-button" onClick={() => setDir("")} aria-current={dir === "" ? "location" : undefined}>
          <bdi>{label}</bdi>
        </button>
        {crumbs(dir).map((c) => (
          <span key={c.path}>
            {" / "}
            <button type="button" class="link-button" onClick={() => setDir(c.path)} aria-current={c.path === dir ? "location" : undefined}>
              <bdi>{shown(c.name, 60)}</bdi>
            </button>
          </span>
        ))}
      </nav>
      <div class="row">
        {/* At the drive's top it has nowhere to go: marked so, keeping the focus of the person who walked up with it. */}
        <button type="button" class="btn btn-plain" aria-disabled={dir === "" ? "true" : undefined} onClick={(ev) => pressWhileHeld(dir === "", ev) || setDir(parentOf(dir))}>
          ↑ {t(TEXTS.up)}
        </button>
        <ActionButton action={upload} label={t(TEXTS.upload)} disabledWhy={drive.writable ? null : t(TEXTS.uploadReadOnly, peer)} />
        <button type="button" class="btn btn-plain" onClick={onClose}>
          ✕
        </button>
      </div>
      {drive.writable && (
        <form
          class="inline-form"
          onSubmit={(ev) => {
            ev.preventDefault();
            const p = leafNameProblem(folderName);
            setProblem(p);
            if (!p) void mkdir.run();
          }}
        >
          <label for={folderField}>{t(TEXTS.newFolderName)}</label>
          <input id={folderField} value={folderName} onInput={(ev) => setFolderName((ev.target as HTMLInputElement).value)} aria-invalid={problem ? "true" : undefined} />
          <SubmitButton action={mkdir} label={t(TEXTS.create)} pendingLabel={t(TEXTS.create)} />
          {problem && <p class="error-note" role="alert">{t(PROBLEM[problem])}</p>}
          <ErrorNote id={`${folderField}-err`} error={mkdir.error} />
        </form>
      )}
      <ErrorNote id={`drive-${drive.id}-error`} error={list.error} />
      {list.state === "pending" && !shownListing && <p class="muted" role="status">{t(TEXTS.listing)}</p>}
      {shownListing && entries.length === 0 && <p class="empty">{t(TEXTS.folderEmpty)}</p>}
      {entries.length > 0 && entries.length < 200 && (
        <ul class="plain-list fs-entries" aria-label={t(TEXTS.entries, where)}>
          {entries.map((e) => (
            <li key={e.name}>{row(e)}</li>
          ))}
        </ul>
      )}
      {/* A row holds its rename form or a failure under its name: each as tall as it is drawn. */}
      {entries.length >= 200 && <VirtualList items={entries} rowHeight={44} height={440} fitRows label={t(TEXTS.entries, where)} keyOf={(e) => e.name} row={row} />}
      {shownListing && shownListing.next > 0 && <ActionButton action={{ ...list, run: () => list.run(true) }} label={t(TEXTS.more)} />}
    </section>
  );
}

export function BrowsePanel({ device }: { device: DeviceRef }) {
  const deviceId = Number(device.id);
  const facts = useDevice(deviceId);
  const drives = useStore(devicesStore, (s) => s.remoteDrives[device.id]);
  const xfers = useStore(devicesStore, (s) => Object.values(s.fsXfers).filter((x) => x.deviceId === deviceId));
  const [open, setOpen] = useState<string | null>(null);
  const peer = shown(device.name, 60);
  const allowed = has(facts.granted, "drive");
  const load = useAction((signal) => loadRemoteDrives(deviceId, signal));
  useEffect(() => {
    if (allowed && device.online) void load.run();
  }, [deviceId, allowed, device.online]);
  const drive = drives?.find((d) => d.id === open) ?? null;
  return (
    <section class="browse" aria-labelledby={`browse-${device.id}`}>
      <h2 id={`browse-${device.id}`}>{t(TEXTS.browse)}</h2>
      {!allowed ? (
        <p>{t(TEXTS.browseNotGranted, peer)}</p>
      ) : (
        <>
          <h3>{t(TEXTS.drivesOf, peer)}</h3>
          <ErrorNote id={`browse-${device.id}-error`} error={load.error} />
          {load.state === "pending" && !drives && <p class="muted" role="status">{t(TEXTS.drivesLoading)}</p>}
          {drives && drives.length === 0 && <p class="empty">{t(TEXTS.noDrives, peer)}</p>}
          {drives && drives.length > 0 && (
            <ul class="plain-list remote-drives" aria-label={t(TEXTS.drivesOf, peer)}>
              {drives.map((d) => (
                <li key={d.id}>
                  <button type="button" class="btn btn-plain" aria-label={t(TEXTS.openDrive, shown(d.label || d.id, 60))} onClick={() => setOpen(d.id)} aria-pressed={open === d.id ? "true" : "false"}>
                    <bdi>{shown(d.label || d.id, 60)}</bdi>
                  </button>{" "}
                  <span class="muted">
                    {t(TEXTS.driveFree, formatBytes(d.free), formatBytes(d.total))} · {d.writable ? t(TEXTS.writable) : t(TEXTS.readOnly)}
                  </span>
                </li>
              ))}
            </ul>
          )}
          {drive && <DriveView key={drive.id} deviceId={deviceId} drive={drive} peer={peer} onClose={() => setOpen(null)} />}
          {xfers.length > 0 && (
            <>
              <h3>{t(TEXTS.remoteTransfers)}</h3>
              <ul class="plain-list fs-xfers" aria-label={t(TEXTS.remoteTransfers)}>
                {xfers.map((x) => (
                  <XferRow key={x.xfer} x={x} />
                ))}
              </ul>
            </>
          )}
        </>
      )}
    </section>
  );
}
