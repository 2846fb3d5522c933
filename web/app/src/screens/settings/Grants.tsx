// The access this computer gave to files and folders picked or dropped in this run, taken back at once
// (fs_release_grants) instead of waiting for it to lapse.
import { useState } from "preact/hooks";
import { call } from "../../core/bridge";
import { t } from "../../core/i18n";
import { ConfirmDialog } from "../../ui/ConfirmDialog";
import { ErrorNote } from "../../ui/ErrorNote";
import { held, pressWhileHeld } from "../../ui/held";
import { useId } from "../../ui/ids";
import { useAction } from "../../ui/useAction";
import { TEXTS } from "./texts";

export function Grants() {
  const id = useId("set-grants");
  const [asking, setAsking] = useState(false);
  const release = useAction(() => call("fs_release_grants", {}));
  return (
    <section class="card" aria-labelledby={`${id}-title`}>
      <h2 id={`${id}-title`}>{t(TEXTS.grantsTitle)}</h2>
      <p class="muted">{t(TEXTS.grantsAbout)}</p>
      <span class="action">
        <button type="button" class="btn btn-danger" {...held(release.state === "pending")} aria-describedby={`${id}-error`} onClick={(e) => pressWhileHeld(release.state === "pending", e) || setAsking(true)}>
          {t(TEXTS.grantsRelease)}
        </button>
      </span>
      {release.state === "done" && <p role="status">{t(TEXTS.grantsReleased)}</p>}
      <ErrorNote id={`${id}-error`} error={release.error} />
      <ConfirmDialog
        open={asking}
        title={t(TEXTS.grantsAsk)}
        confirmLabel={t(TEXTS.grantsConfirm)}
        danger
        onCancel={() => setAsking(false)}
        onConfirm={() => {
          setAsking(false);
          void release.run();
        }}
      >
        <p>{t(TEXTS.grantsBody)}</p>
      </ConfirmDialog>
    </section>
  );
}
