// The download folder and this computer's settings on the service: the folder typed or picked is allowed
// here (fs_grant_download_dir, or the folder dialog) and told to the service with "ask every time";
// the service's other members are shown as they are.
import { useEffect, useState } from "preact/hooks";
import { call } from "../../core/bridge";
import { t } from "../../core/i18n";
import { ActionButton } from "../../ui/ActionButton";
import { ActionSwitch } from "../../ui/ActionSwitch";
import { ErrorNote } from "../../ui/ErrorNote";
import { useId } from "../../ui/ids";
import { shown } from "../../ui/shown";
import { SubmitButton } from "../../ui/SubmitButton";
import { useAction } from "../../ui/useAction";
import { deviceSettingsOf, folderOf, knownSettings, type DeviceSettings } from "./model";
import { TEXTS } from "./texts";

// The service's answer as a value, its refusal as an error with the service's own words.
async function settingsCall(answer: Promise<unknown>): Promise<DeviceSettings & { ok: true }> {
  const s = deviceSettingsOf(await answer);
  if (!s.ok) throw new Error(s.message);
  return s;
}

export function DownloadFolder() {
  const id = useId("set-dl");
  const [held, setHeld] = useState<DeviceSettings | null>(null);
  const [folder, setFolder] = useState("");
  const [typed, setTyped] = useState(false);
  const [bad, setBad] = useState(false);
  const [saved, setSaved] = useState<string | null>(null);
  const known = held?.ok ? knownSettings(held.doc) : null;

  const load = useAction(async (signal) => {
    const s = await settingsCall(call("device_settings_get", { v2: true }, { signal }));
    setHeld(s);
    const dir = knownSettings(s.doc).downloadDir;
    if (dir && !typed) setFolder(dir);
  });
  useEffect(() => void load.run(), []);

  // Allowed here first (it has to lie under a folder this computer already gives downloads), then told
  // to the service when this computer is registered there.
  const tell = async (path: string, signal: AbortSignal) => {
    setSaved(null);
    if (held?.ok) setHeld(await settingsCall(call("device_settings_patch", { patch: { downloadDir: path }, v2: true }, { signal })));
    setSaved(path);
  };
  const use = useAction(async (signal) => {
    const path = folderOf(folder);
    if (!path) return;
    await call("fs_grant_download_dir", { path });
    await tell(path, signal);
  });
  const pick = useAction(async (signal) => {
    const chosen = await call("fs_pick_download_dir", { persist: true, title: t(TEXTS.dlPickTitle) }, { signal });
    if (typeof chosen !== "string" || !chosen) return;
    setFolder(chosen);
    setTyped(true);
    setBad(false);
    await tell(chosen, signal);
  });
  const ask = useAction(async (signal, on: boolean) => {
    setHeld(await settingsCall(call("device_settings_patch", { patch: { askEveryTime: on }, v2: true }, { signal })));
  });
  const submit = (e: Event) => {
    e.preventDefault();
    if (use.state === "pending") return;
    const ok = folderOf(folder) !== null;
    setBad(!ok);
    if (ok) void use.run();
  };
  const offline = held?.ok ? null : t(TEXTS.dlNoService);
  return (
    <section class="card settings-dl" aria-labelledby={`${id}-title`}>
      <h2 id={`${id}-title`}>{t(TEXTS.dlTitle)}</h2>
      <p class="muted">{t(TEXTS.dlAbout)}</p>
      <form class="download-folder" onSubmit={submit} noValidate>
        <label for={`${id}-path`}>{t(TEXTS.dlFolder)}</label>
        <div class="row">
          <input
            id={`${id}-path`}
            type="text"
            dir="ltr"
            spellcheck={false}
            autoComplete="off"
            value={folder}
            aria-invalid={bad ? "true" : undefined}
            aria-describedby={`${id}-use-error`}
            onInput={(e) => {
              setFolder((e.target as HTMLInputElement).value);
              setTyped(true);
            }}
          />
          <SubmitButton action={use} label={t(TEXTS.dlUse)} pendingLabel={t(TEXTS.dlSaving)} describedBy={`${id}-use-error`} />
          <ActionButton action={pick} label={t(TEXTS.dlPick)} pendingLabel={t(TEXTS.dlPicking)} />
        </div>
        <ErrorNote id={`${id}-use-error`} error={bad ? { message: t(TEXTS.dlNeedPath), hint: null, code: "bad_path" } : use.error} />
      </form>
      {saved && (use.state === "done" || pick.state === "done") && (
        <p role="status">{held?.ok ? t(TEXTS.dlSaved, shown(saved, 200)) : t(TEXTS.dlSavedHere, shown(saved, 200))}</p>
      )}
      {known && (
        <p>
          <bdi>{known.downloadDir ? t(TEXTS.dlAtService, shown(known.downloadDir, 200)) : t(TEXTS.dlNoneAtService)}</bdi>
        </p>
      )}
      <ActionSwitch action={ask} on={known?.askEveryTime === true} label={t(TEXTS.dlAsk)} disabledWhy={held === null && load.state === "pending" ? t(TEXTS.dlReading) : offline} />
      {known && known.others.length > 0 && (
        <>
          <h3>{t(TEXTS.dlOthers)}</h3>
          <ul class="plain-list" aria-label={t(TEXTS.dlOthers)}>
            {known.others.map(([k, v]) => (
              <li key={k}>
                <code>{shown(k, 60)}</code>: <bdi>{shown(v, 200)}</bdi>
              </li>
            ))}
          </ul>
        </>
      )}
      <div class="row">
        <ActionButton action={load} label={t(TEXTS.dlReload)} pendingLabel={t(TEXTS.dlReading)} />
      </div>
    </section>
  );
}
