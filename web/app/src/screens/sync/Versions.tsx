// The versions the service keeps of a file in conflict, each one downloadable to where the file is
// kept on this computer (the engine keeps unsynced local edits beside it as a conflict copy).
import { useEffect, useLayoutEffect, useRef, useState } from "preact/hooks";
import { call } from "../../core/bridge";
import { formatBytes } from "../../core/format";
import { t } from "../../core/i18n";
import { useStore } from "../../core/store";
import { ActionButton } from "../../ui/ActionButton";
import { ErrorNote } from "../../ui/ErrorNote";
import { useId } from "../../ui/ids";
import { shown } from "../../ui/shown";
import { useAction } from "../../ui/useAction";
import { versionRole, versionsOf, versionsShown, type Conflict, type FileVersion } from "./model";
import { syncStore } from "./sync";
import { TEXTS } from "./texts";

function VersionRow({ c, v, own }: { c: Conflict; v: FileVersion; own: number | null }) {
  const [saved, setSaved] = useState<string | null>(null);
  const download = useAction(async (signal) => {
    setSaved(null);
    setSaved(String(await call("sync_download", { deviceId: c.deviceId, path: c.path, versionId: v.id, hash: v.hash }, { signal })));
  });
  const open = useAction(() => call("app_open_path", { path: saved ?? "" }));
  const role = versionRole(v, c);
  const parts = [
    v.size === null ? null : formatBytes(v.size),
    v.authorDeviceId === null ? null : v.authorDeviceId === own ? t(TEXTS.versionByThis) : t(TEXTS.versionBy, v.authorDeviceId),
    role === "here" ? t(TEXTS.versionHere) : role === "cloud" ? t(TEXTS.versionCloud) : null,
  ].filter((x): x is string => x !== null);
  const name = t(TEXTS.versionRow, v.id);
  return (
    <li aria-label={name} data-role={role}>
      <span>
        <strong>{name}</strong>
        {parts.length > 0 && ` · ${parts.join(" · ")}`}
      </span>
      <div class="row-actions">
        <ActionButton action={download} label={t(TEXTS.download)} name={t(TEXTS.downloadName, v.id)} pendingLabel={t(TEXTS.downloading)} />
        {saved !== null && <ActionButton action={open} label={t(TEXTS.openFile)} />}
      </div>
      {saved !== null && (
        <p role="status" class="notice">
          {t(TEXTS.downloaded, v.id, "")}
          <bdi>{shown(saved, 200)}</bdi>
        </p>
      )}
    </li>
  );
}

export function Versions({ c, onClose }: { c: Conflict; onClose(): void }) {
  const own = useStore(syncStore, (s) => s.config?.deviceId ?? null);
  const [versions, setVersions] = useState<FileVersion[] | null>(null);
  const load = useAction(async (signal) => setVersions(versionsOf(await call("sync_versions", { nodeId: c.nodeId }, { signal }))));
  const id = useId("versions");
  const heading = useRef<HTMLHeadingElement>(null);
  useEffect(() => {
    setVersions(null);
    void load.run();
  }, [c.nodeId]);
  // The panel opens below the conflicts, often past the window's bottom: the view and the focus go to
  // its heading in the same turn as it appears, so the person sees what the click opened.
  useLayoutEffect(() => {
    heading.current?.scrollIntoView({ block: "start" });
    heading.current?.focus({ preventScroll: true });
  }, [c.nodeId]);
  const onKey = (e: KeyboardEvent) => {
    if (e.key !== "Escape" || e.defaultPrevented) return;
    e.preventDefault();
    onClose();
  };
  const name = shown(c.path.split("/").pop() || c.path, 60);
  const listed = versions ? versionsShown(versions, c) : null;
  return (
    <section class="card versions" aria-labelledby={`${id}-title`} onKeyDown={onKey}>
      <h3 id={`${id}-title`} tabIndex={-1} ref={heading}>
        {t(TEXTS.versionsOf, name)}
      </h3>
      <p class="muted">{t(TEXTS.versionsWhat)}</p>
      {load.state === "pending" && <p role="status">{t(TEXTS.versionsLoading)}</p>}
      <ErrorNote id={`${id}-error`} error={load.error} />
      {versions && versions.length === 0 && <p class="muted">{t(TEXTS.versionsNone)}</p>}
      {listed && listed.shown.length > 0 && (
        <ul class="version-list" aria-label={t(TEXTS.versionsOf, name)}>
          {listed.shown.map((v) => (
            <VersionRow key={v.id} c={c} v={v} own={own} />
          ))}
        </ul>
      )}
      {listed && listed.hidden > 0 && <p class="muted">{t(TEXTS.versionsHidden, listed.hidden)}</p>}
      <div class="row">
        <button type="button" class="btn btn-plain" onClick={onClose}>
          {t(TEXTS.closeVersions)}
        </button>
      </div>
    </section>
  );
}
