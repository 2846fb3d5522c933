// This computer's removable drives and how they are shared with the devices given the drive permission:
// shown or hidden, read-only or writable (both widening steps ask in a system dialog), ejected.
import { useEffect } from "preact/hooks";
import { call } from "../../core/bridge";
import { formatBytes } from "../../core/format";
import { t } from "../../core/i18n";
import { useStore } from "../../core/store";
import { ActionButton } from "../../ui/ActionButton";
import { ActionSwitch } from "../../ui/ActionSwitch";
import { ErrorNote } from "../../ui/ErrorNote";
import { shown } from "../../ui/shown";
import { useAction } from "../../ui/useAction";
import { devicesStore, loadLocalDrives, setLocalDrives } from "./devices";
import type { LocalDrive } from "./model";
import { TEXTS } from "./texts";

function DriveRow({ drive }: { drive: LocalDrive }) {
  const label = shown(drive.label, 80);
  const act = (op: string) => async (signal: AbortSignal, on?: boolean) => setLocalDrives(await call("link_drives", { action: { op, id: drive.id, on: on ?? false } }, { signal }));
  const share = useAction<[boolean]>(act("share"));
  const write = useAction<[boolean]>(act("write"));
  const eject = useAction(async (signal) => act("eject")(signal));
  return (
    <li class="drive" aria-label={label}>
      <p class="drive-head">
        <bdi class="name">{label}</bdi>
        <span class="muted">
          {t(TEXTS.driveFree, formatBytes(drive.free), formatBytes(drive.total))} · {drive.fs}
          {drive.always && ` · ${t(TEXTS.remembered)}`}
        </span>
      </p>
      <p class="muted path">
        <bdi>{shown(drive.mount, 200)}</bdi>
      </p>
      <ActionSwitch action={share} on={drive.shared} label={t(TEXTS.shareDrive, label)} pendingNote={t(TEXTS.askedNative)} />
      <ActionSwitch
        action={write}
        on={drive.shared && drive.write}
        label={t(TEXTS.writeDrive, label)}
        pendingNote={t(TEXTS.askedNative)}
        disabledWhy={drive.ro ? t(TEXTS.roDrive) : !drive.shared ? t(TEXTS.writeNeedsShare) : null}
      />
      <ActionButton action={eject} label={t(TEXTS.eject)} name={t(TEXTS.ejectName, label)} />
    </li>
  );
}

export function LocalDrivesPanel() {
  const drives = useStore(devicesStore, (s) => s.localDrives);
  const load = useAction(() => loadLocalDrives());
  useEffect(() => {
    void load.run();
  }, []);
  return (
    <section class="card local-drives" aria-labelledby="local-drives-title">
      <h2 id="local-drives-title">{t(TEXTS.localDrives)}</h2>
      <p class="muted">{t(TEXTS.localDrivesAbout)}</p>
      <ErrorNote id="local-drives-error" error={load.error} />
      {drives && !drives.supported ? (
        <p>{t(TEXTS.drivesUnsupported, drives.reason ?? "")}</p>
      ) : drives && !drives.scanned ? (
        <p class="muted">{t(TEXTS.notScanned)}</p>
      ) : drives && drives.drives.length === 0 ? (
        <p class="empty">{t(TEXTS.noLocalDrives)}</p>
      ) : (
        drives && (
          <ul class="plain-list drives" aria-label={t(TEXTS.localDrives)}>
            {drives.drives.map((d) => (
              <DriveRow key={d.id} drive={d} />
            ))}
          </ul>
        )
      )}
    </section>
  );
}
