// Where other devices' mirrors are kept on this computer: the folder shown, changed through the folder
// picker or set back to the default, the mirrors already kept moved along when the person asks.
import { useEffect, useState } from "preact/hooks";
import { call } from "../../core/bridge";
import { t } from "../../core/i18n";
import { useStore } from "../../core/store";
import { ActionButton } from "../../ui/ActionButton";
import { shown } from "../../ui/shown";
import { useAction } from "../../ui/useAction";
import { setMirrorRoot, syncStore } from "./sync";
import { TEXTS } from "./texts";

export function MirrorRoot() {
  const config = useStore(syncStore, (s) => s.config);
  const [fallback, setFallback] = useState<string | null>(null);
  const [move, setMove] = useState(true);
  useEffect(() => {
    void call("sync_default_mirror_root", {}).then(
      (p) => setFallback(typeof p === "string" ? p : null),
      () => setFallback(null),
    );
  }, []);
  const change = useAction(async (signal) => {
    const picked = await call("sync_pick_folder", { title: t(TEXTS.mirrorRootPick) }, { signal });
    if (picked === null) return { picked: false };
    await setMirrorRoot(String(picked), move, signal);
    return { picked: true, path: String(picked) };
  });
  const reset = useAction((signal) => setMirrorRoot(null, move, signal));
  if (!config) return null;
  const now = config.mirrorRoot ?? fallback;
  const result = change.state === "done" ? (change.result as { picked: boolean; path?: string }) : null;
  return (
    <section class="card" aria-labelledby="sync-mirror-root">
      <h2 id="sync-mirror-root">{t(TEXTS.mirrorRootTitle)}</h2>
      <p class="path">
        <bdi>{t(TEXTS.mirrorRootNow, now ? shown(now, 200) : t(TEXTS.mirrorDefault))}</bdi>
      </p>
      {config.mirrorRootError && <p class="error-note">{config.mirrorRootError}</p>}
      <div class="toolbar">
        <ActionButton action={change} label={t(TEXTS.mirrorRootChange)} pendingLabel={t(TEXTS.mirrorRootChanging)} />
        {config.mirrorRoot && <ActionButton action={reset} label={t(TEXTS.mirrorRootDefault)} />}
        <label class="check">
          <input type="checkbox" checked={move} onChange={(e) => setMove((e.target as HTMLInputElement).checked)} />
          {t(TEXTS.mirrorRootMove)}
        </label>
      </div>
      {result && !result.picked && <p role="status">{t(TEXTS.mirrorRootNotPicked)}</p>}
      {result?.picked && (
        <p role="status">
          <bdi>{t(TEXTS.mirrorRootSet, shown(result.path ?? "", 200))}</bdi>
        </p>
      )}
    </section>
  );
}
