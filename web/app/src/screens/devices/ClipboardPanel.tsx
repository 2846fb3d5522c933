// The clipboard sync of this computer: the general switch, what kinds go out and up to what size, the
// last item sent and received (no content unless asked), and what was held back and why.
import { useEffect, useState } from "preact/hooks";
import { call } from "../../core/bridge";
import { formatBytes } from "../../core/format";
import { t } from "../../core/i18n";
import { useStore } from "../../core/store";
import { ActionButton } from "../../ui/ActionButton";
import { ErrorNote } from "../../ui/ErrorNote";
import { useId } from "../../ui/ids";
import { shown } from "../../ui/shown";
import { SubmitButton } from "../../ui/SubmitButton";
import { useAction } from "../../ui/useAction";
import { useNow } from "../../ui/useNow";
import { clipKind, clipWhen, skippedText } from "./describe";
import { devicesStore, loadClip, nameOf, setClipSettings } from "./devices";
import { clipSize, readClipItem, type ClipItem, type ClipSettings } from "./model";
import { TEXTS } from "./texts";

function ItemLine({ label, item, now }: { label: string; item: ClipItem | null; now: number }) {
  const [open, setOpen] = useState(false);
  const id = useId("clip-item");
  if (!item) {
    return (
      <p class="clip-item">
        <span class="label">{label}: </span>
        <span class="muted">{t(TEXTS.clipNone)}</span>
      </p>
    );
  }
  const size = clipSize(item);
  const device = shown(item.deviceName || nameOf(item.deviceId), 60);
  const what = item.kind === "file" && item.fileName ? `${clipKind(item.kind)} “${shown(item.fileName, 60)}”` : clipKind(item.kind);
  return (
    <div class="clip-item">
      <p>
        <span class="label">{label}: </span>
        <bdi>{t(TEXTS.clipItemLine, what, size === null ? "?" : formatBytes(size), device, clipWhen(item, now))}</bdi>
      </p>
      {item.kind === "text" && item.text !== null && (
        <>
          <button type="button" class="btn btn-plain btn-small" aria-expanded={open ? "true" : "false"} aria-controls={id} onClick={() => setOpen(!open)}>
            {open ? t(TEXTS.clipHide) : t(TEXTS.clipShow)}
          </button>
          <pre id={id} class="clip-text" hidden={!open} dir="auto">
            {open ? shown(item.text, 2000) : ""}
          </pre>
        </>
      )}
    </div>
  );
}

function SettingsForm({ settings }: { settings: ClipSettings }) {
  const [draft, setDraft] = useState(settings);
  const [maxText, setMaxText] = useState(String(settings.maxMb));
  const [bad, setBad] = useState(false);
  const maxId = useId("clip-max");
  const errId = useId("clip-err");
  // A change from elsewhere (a device paired on its page) reaches the form unless the person is typing.
  useEffect(() => {
    setDraft((d) => ({ ...d, autoReceiveFrom: settings.autoReceiveFrom }));
  }, [settings.autoReceiveFrom.join(",")]);
  const apply = useAction(async (signal) => {
    const maxMb = Number(maxText.trim());
    const answer = await call(
      "clip_set_settings",
      { autoSend: draft.autoSend, autoReceiveFrom: [...settings.autoReceiveFrom], maxMb, sendText: draft.sendText, sendImage: draft.sendImage, sendFile: draft.sendFile },
      { signal },
    );
    setClipSettings(answer);
    return answer;
  });
  const submit = (e: Event) => {
    e.preventDefault();
    const n = Number(maxText.trim());
    if (!/^\d{1,2}$/.test(maxText.trim()) || n < 1 || n > 50) {
      setBad(true);
      return;
    }
    setBad(false);
    void apply.run();
  };
  const check = (key: "autoSend" | "sendText" | "sendImage" | "sendFile", label: string) => (
    <label class="check">
      <input type="checkbox" checked={draft[key]} onChange={(e) => setDraft({ ...draft, [key]: (e.target as HTMLInputElement).checked })} />
      {label}
    </label>
  );
  return (
    <form onSubmit={submit} noValidate aria-label={t(TEXTS.clipboard)}>
      {check("autoSend", t(TEXTS.clipAutoSend))}
      <fieldset>
        <legend>{t(TEXTS.clipKinds)}</legend>
        <div class="row">
          {check("sendText", t(TEXTS.clipText))}
          {check("sendImage", t(TEXTS.clipImage))}
          {check("sendFile", t(TEXTS.clipFile))}
        </div>
      </fieldset>
      <label for={maxId}>{t(TEXTS.clipMax)}</label>
      <input id={maxId} type="number" min={1} max={50} class="narrow" value={maxText} aria-invalid={bad ? "true" : undefined} aria-describedby={errId} onInput={(e) => setMaxText((e.target as HTMLInputElement).value)} />
      <p class="muted">
        {t(TEXTS.clipTextCap)} {t(TEXTS.clipSecrets)}
      </p>
      <div class="row">
        <SubmitButton action={apply} label={t(TEXTS.clipApply)} pendingLabel={t(TEXTS.clipApply)} describedBy={errId} />
        {apply.state === "done" && <span role="status">{t(TEXTS.clipApplied)}</span>}
      </div>
      <ErrorNote id={errId} error={bad ? { message: t(TEXTS.clipMaxBad), hint: null, code: "bad_size" } : apply.error} />
    </form>
  );
}

export function ClipboardPanel() {
  const clip = useStore(devicesStore, (s) => s.clip);
  const now = useNow(30_000);
  const load = useAction(() => loadClip());
  useEffect(() => {
    if (!clip.settings) void load.run();
  }, []);
  const sendNow = useAction(async (signal) => readClipItem(await call("clip_send_now", {}, { signal })));
  const sent = sendNow.state === "done" ? (sendNow.result as ClipItem | null) : null;
  return (
    <section class="card clipboard" aria-labelledby="clipboard-title">
      <h2 id="clipboard-title">{t(TEXTS.clipboard)}</h2>
      <p class="muted">{t(TEXTS.clipAbout)}</p>
      {clip.settings ? <SettingsForm settings={clip.settings} /> : <ErrorNote id="clip-load-error" error={load.error} />}
      <div class="row">
        <ActionButton action={sendNow} label={t(TEXTS.clipSendNow)} />
        {sent && <span role="status">{t(TEXTS.clipSentNow, clipKind(sent.kind))}</span>}
      </div>
      <ItemLine label={t(TEXTS.clipLastSent)} item={clip.lastSent} now={now} />
      <ItemLine label={t(TEXTS.clipLastReceived)} item={clip.lastReceived} now={now} />
      {clip.skipped.length > 0 && (
        <>
          <h3>{t(TEXTS.clipSkippedTitle)}</h3>
          <ul class="plain-list skipped" aria-label={t(TEXTS.clipSkippedTitle)}>
            {clip.skipped.map((s, i) => (
              <li key={`${s.at}-${i}`}>
                <bdi>{skippedText({ ...s, name: s.name ? shown(s.name, 80) : null })}</bdi>
              </li>
            ))}
          </ul>
        </>
      )}
    </section>
  );
}
