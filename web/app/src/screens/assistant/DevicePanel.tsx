// The assistant on this device: off, every saved connection, or a list of them. The change goes to the
// service; one that widens what the assistant reaches is confirmed first in a system dialog, during
// which the page waits (and the person can stop waiting).
import { useState } from "preact/hooks";
import { call } from "../../core/bridge";
import type { Shown } from "../../core/errors";
import { t } from "../../core/i18n";
import { useStore } from "../../core/store";
import { ErrorNote } from "../../ui/ErrorNote";
import { useId } from "../../ui/ids";
import { SubmitButton } from "../../ui/SubmitButton";
import { useAction } from "../../ui/useAction";
import { accountStore } from "../account/account";
import { connectionIdsOf, deviceBody, deviceSettingOf, type DeviceChoice } from "./model";
import { DEVICE } from "./texts";

const HINTS: Readonly<Record<string, typeof DEVICE.cancelled>> = { cancelled: DEVICE.cancelled, not_this_device: DEVICE.notThisDevice };

function withHint(error: Shown | null): Shown | null {
  return error?.code && Object.hasOwn(HINTS, error.code) ? { ...error, hint: t(HINTS[error.code]) } : error;
}

function savedText(answer: unknown): string {
  const s = deviceSettingOf(answer);
  if (!s) return t(DEVICE.saved);
  if (s.choice === "off") return t(DEVICE.nowOff);
  if (s.choice === "all") return t(DEVICE.nowAll);
  return s.ids.length ? t(DEVICE.nowList, s.ids.join(", ")) : t(DEVICE.nowListNone);
}

export function DevicePanel() {
  const deviceId = useStore(accountStore, (s) => (s.phase === "signedIn" ? s.device?.id ?? null : null));
  const [choice, setChoice] = useState<DeviceChoice | null>(null);
  const [typed, setTyped] = useState("");
  const [bad, setBad] = useState<string | null>(null);
  const ids = { group: useId("agent-dev"), list: useId("agent-ids"), err: useId("agent-err"), wait: useId("agent-wait") };
  const save = useAction(async (signal) => {
    if (deviceId === null || choice === null) return null;
    const parsed = connectionIdsOf(typed);
    const list = "ids" in parsed ? parsed.ids : [];
    return call("agent_device_put", { deviceId, body: deviceBody(choice, list) }, { signal });
  });
  const submit = (e: Event) => {
    e.preventDefault();
    if (choice === "list") {
      const parsed = connectionIdsOf(typed);
      if ("bad" in parsed) return setBad(t(DEVICE.idsBad, parsed.bad));
      if (parsed.ids.length === 0) return setBad(t(DEVICE.idsEmpty));
    }
    setBad(null);
    void save.run();
  };
  const why = deviceId === null ? t(DEVICE.notRegistered) : choice === null ? t(DEVICE.chooseFirst) : null;
  const radio = (value: DeviceChoice, label: string) => (
    <label class="check">
      <input type="radio" name={ids.group} value={value} checked={choice === value} onChange={() => setChoice(value)} />
      {label}
    </label>
  );
  return (
    <section class="card assistant-device" aria-labelledby="assistant-device">
      <h2 id="assistant-device">{t(DEVICE.title)}</h2>
      <p class="muted">{t(DEVICE.about)}</p>
      <form noValidate aria-label={t(DEVICE.title)} onSubmit={submit}>
        <fieldset>
          <legend>{t(DEVICE.choice)}</legend>
          {radio("off", t(DEVICE.off))}
          {radio("all", t(DEVICE.all))}
          {radio("list", t(DEVICE.list))}
        </fieldset>
        {choice === "list" && (
          <>
            <label for={ids.list}>{t(DEVICE.ids)}</label>
            <input id={ids.list} inputMode="numeric" value={typed} aria-invalid={bad ? "true" : undefined} aria-describedby={ids.err} onInput={(e) => setTyped((e.target as HTMLInputElement).value)} />
          </>
        )}
        {save.state === "idle" && <p class="muted">{t(DEVICE.unknown)}</p>}
        <div class="row">
          {why ? (
            <>
              <button type="submit" class="btn btn-primary" disabled aria-describedby={ids.wait}>
                {t(DEVICE.save)}
              </button>
              <span id={ids.wait} class="why">
                {why}
              </span>
            </>
          ) : (
            <SubmitButton action={save} label={t(DEVICE.save)} pendingLabel={t(DEVICE.saving)} describedBy={ids.err} />
          )}
          {save.state === "done" && <span role="status">{savedText(save.result)}</span>}
        </div>
        {save.state === "pending" && <p class="muted">{t(DEVICE.answerThere)}</p>}
        <ErrorNote id={ids.err} error={bad ? { message: bad, hint: null, code: "bad_ids" } : withHint(save.error)} />
      </form>
    </section>
  );
}
